// "warm.set", the warm record of a generation: the one file that says which
// warm-up files belong together. A warm-up writes and flushes every file
// under a temporary name, then renames a new record naming each file with
// its size, its XXH3-128 digest and, while it is not yet in place, its
// temporary name; that rename is the step that publishes the set. The files
// are renamed in afterwards and the record rewritten without temporary
// names. Where a record is present, a reader uses a warm file only when the
// record lists it: the file at its name (or still at its listed temporary
// name) must have the listed size, and its digest is checked once per open.
// Anything else switches off the one feature that needs the file, with a
// status naming the file. A generation without a record (never warmed by a
// writer of records, or warmed only up to before the record's rename) is
// read as its files lie, each judged by its own reader alone.
//
// Layout (text, at most kMaxWarmRecordBytes):
//   "tembic warm set 1\n"
//   "stamp <16 lower-case hex digits>\n"
//   per file, in any order: "file <name> <size> <32 hex digits>[ <temporary name>]\n"
//   "check <16 hex digits>\n": XXH3-64 of every byte before this line.
// Names are those of kWarmFileNames; a temporary name is "<name>.tmp.<pid>.<n>".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tembic {

inline constexpr const char* kWarmRecordName = "warm.set";
inline constexpr uint64_t kMaxWarmRecordBytes = uint64_t{1} << 16;

// Every file a warm record may list.
inline constexpr std::string_view kWarmFileNames[] = {"postings.bin", "ann.bin",   "ann.files",  "ann.model.json",
                                                      "ann.calib",    "ann.stamp", "ann.dense", "ann.dense.json"};
bool is_warm_file_name(std::string_view name);
// Whether `name` is a temporary name a writer of a warm file or of the
// record uses ("<name>.tmp.<digits>.<digits>", or the tier record's fixed
// "ann.model.json.tmp").
bool is_warm_temporary_name(std::string_view name);

struct WarmRecordEntry {
  std::string name;
  uint64_t size = 0;
  unsigned __int128 digest = 0;
  std::string pending;  // the temporary name the file still has; empty once in place
  bool operator==(const WarmRecordEntry&) const = default;
};

struct WarmRecord {
  uint64_t stamp = 0;  // the generation stamp of the warm-up that wrote it
  std::vector<WarmRecordEntry> files;
  const WarmRecordEntry* find(std::string_view name) const;
  bool operator==(const WarmRecord&) const = default;
};

std::string warm_record_text(const WarmRecord& record);
// None unless `text` is a record as laid out above (each name once).
std::optional<WarmRecord> parse_warm_record(std::string_view text);

// XXH3-128 of a regular file's bytes (never through a link), read with
// pread while its size stays `size`; none when it cannot be read so.
std::optional<unsigned __int128> warm_file_digest(const std::string& path, uint64_t size);

// A cheap identity of the current record of `generation_dir`: its device,
// inode, size, modification and change times and the XXH3-64 of its bytes.
// Every change of the warm set rewrites the record under a new inode, so an
// equal identity means the same set of files. `present` is false when there
// is no readable record.
struct WarmRecordIdentity {
  bool present = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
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

// One file to put in place: written, flushed and closed under `temp_name`
// (a name in the generation directory), of `size` bytes and `digest`.
struct WarmFileToPut {
  std::string name;
  std::string temp_name;
  uint64_t size = 0;
  unsigned __int128 digest = 0;
};

// Publishes `files` in `generation_dir` as one step, the others listed in
// `keep` (names) carried over from the current record, or entered from the
// file at that name as it is now when the record does not list it or it no
// longer matches; a kept name without a regular file is left out. The
// caller holds the index's writer lock. First every final name must be free
// or a regular file ("cannot put {name} in place in {dir}: a folder or link
// holds its name"); then the record naming the temporary names is written,
// flushed and renamed in; then each file is renamed to its name and the
// record rewritten without temporary names. An error before the record is
// in place leaves the directory as it was (the temporary files are the
// caller's); after it, `published` is set, the set is published whatever
// happens, and the error, if any, is only that of the tidying renames,
// which settle finishes.
Status<> commit_warm_files(const std::string& generation_dir, uint64_t stamp, std::span<const WarmFileToPut> files,
                           std::span<const std::string_view> keep, bool& published);

// Replaces warm file `name` of `generation_dir` by `bytes` as one step: with
// a record, through commit_warm_files keeping every other listed file;
// without one, by an atomic rename of the file alone (the set stays
// unrecorded). The caller holds the index's writer lock.
Status<> replace_warm_file(const std::string& generation_dir, std::string_view name, std::string_view bytes);

// Finishes a commit a stopped writer left (renames each file still at its
// listed temporary name, rewrites the record without them) and removes
// every other entry but a folder at a temporary name of warm files and
// records in the directory (links, FIFOs and sockets included), never
// following a link. The caller holds the index's writer
// lock. The first error of a rename or removal.
Status<> settle_warm_files(const std::string& generation_dir);

}  // namespace tembic
