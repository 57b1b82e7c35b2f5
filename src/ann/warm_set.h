// What a reader may use of a generation's warm files, judged by its warm
// record (warm_record.h): the file at its name (or still at its listed
// temporary name) must have the listed size, and its digest is checked once
// per open. Anything else switches off the one feature that needs the file,
// with a status naming the file. A generation without a record (never warmed
// by a writer of records, or warmed only up to before the record's rename)
// is read as its files lie, each judged by its own reader alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ann/warm_record.h"
#include "base/file_identity.h"

namespace tembic {

// A cheap identity of the current record of `generation_dir`: the record's
// file identity, its change time and the XXH3-64 of its bytes. Every change
// of the warm set rewrites the record under a new inode, so an equal
// identity means the same set of files. `file` is none when there is no
// readable record.
struct WarmRecordIdentity {
  std::optional<FileIdentity> file;
  int64_t ctime_ns = 0;
  uint64_t content = 0;
  bool operator==(const WarmRecordIdentity&) const = default;
};
WarmRecordIdentity warm_record_identity(const std::string& generation_dir);

// What a reader may use of a generation's warm files.
struct WarmFileVerdict {
  std::string name;
  std::optional<std::string> path;  // where to read it from; none when unusable
  std::string why;                  // when unusable: why, for the status
};

// Why a warm file that lies in a generation whose record does not list it
// is not used.
inline constexpr const char* kUnlistedWarmFileText = "not listed in the warm record";

struct WarmSet {
  std::string generation_dir;
  WarmRecordIdentity identity;
  // No record at all: every warm file is read where it lies.
  bool unrecorded = false;
  std::optional<WarmRecord> record;
  // One per listed file, in the record's order, then one per warm file
  // that lies in the directory unlisted (never used).
  std::vector<WarmFileVerdict> files;
  // Why the set as a whole is not used (a record that is not a regular
  // file or does not parse); empty otherwise.
  std::string record_status;

  // The path to read warm file `name` from, or none.
  std::optional<std::string> path(std::string_view name) const;
  // One line per unusable listed file, "<name>: <why>", and the record's own
  // status first when it has one.
  std::vector<std::string> status() const;
};

// Whether digests are checked (once per opened generation) or only sizes.
enum class WarmCheck : uint8_t { SizeAndDigest, SizeOnly };

// The warm set of `generation_dir` for a generation of stamp `stamp`. A
// listed file is used from its temporary name while that is a regular file
// of the listed size, else from its own name under the same rule; its
// digest must match when checked. A warm file the record does not list is
// never used, and told. A record of another stamp (carried by a rebuild)
// leaves files it lists that are missing out of the status: those files
// belong to the generation it was written for. Never fails.
WarmSet open_warm_set(const std::string& generation_dir, uint64_t stamp, WarmCheck check = WarmCheck::SizeAndDigest);

// open_warm_set in two steps, so that its reading can run beside other
// work (a search loads the graph, which gives the stamp, meanwhile): the
// first reads and parses the record, locates each listed file and, when
// digests are checked, starts taking each file's digest on a thread of its
// own; the second waits for them and judges the set for `stamp` exactly as
// open_warm_set does. A started set that is never finished waits for its
// threads when it is destroyed.
class StartedWarmSet;
StartedWarmSet start_warm_set(const std::string& generation_dir, WarmCheck check = WarmCheck::SizeAndDigest);
WarmSet finish_warm_set(StartedWarmSet started, uint64_t stamp);

class StartedWarmSet {
 public:
  StartedWarmSet(StartedWarmSet&&) noexcept;
  StartedWarmSet& operator=(StartedWarmSet&&) noexcept;
  ~StartedWarmSet();

  // Where warm file `name` is read from should the finished set let it be
  // used, as WarmSet::path would give it; none when it certainly will not.
  std::optional<std::string> located(std::string_view name) const;

 private:
  struct State;
  explicit StartedWarmSet(std::unique_ptr<State> state);
  friend StartedWarmSet start_warm_set(const std::string&, WarmCheck);
  friend WarmSet finish_warm_set(StartedWarmSet, uint64_t);
  std::unique_ptr<State> state_;
};

}  // namespace tembic
