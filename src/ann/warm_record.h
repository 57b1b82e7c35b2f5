// "warm.set", the warm record of a generation, as a file: the one file that
// says which warm-up files belong together. Where a record is present, a
// reader uses a warm file only when the record lists it (warm_set.h); a
// writer publishes a new set by renaming a new record in (warm_commit.h).
//
// Layout (text, at most kMaxWarmRecordBytes):
//   "tembic warm set 1\n"
//   "stamp <16 lower-case hex digits>\n"
//   per file, in any order: "file <name> <size> <32 hex digits>[ <temporary name>]\n"
//   "check <16 hex digits>\n": XXH3-64 of every byte before this line.
// Names are those of kWarmFileNames (base/warm_files.h); a temporary name is
// "<name>.tmp.<pid>.<n>". The digest is the XXH3-128 of the file's bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/warm_files.h"

namespace tembic {

inline constexpr uint64_t kMaxWarmRecordBytes = uint64_t{1} << 16;

bool is_warm_file_name(std::string_view name);
// Whether `name` is a temporary name a writer of a warm file or of the
// record uses ("<name>.tmp.<digits>.<digits>"), or "ann.model.json.tmp", the
// tier record's fixed temporary name that a writer outside the warm record
// may leave.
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

// The record of `generation_dir` (never through a link, at most
// kMaxWarmRecordBytes); none when there is no readable, well-formed one.
std::optional<WarmRecord> read_warm_record(const std::string& generation_dir);

// XXH3-128 of a regular file's bytes (never through a link), read while its
// size stays `size`; none when it cannot be read so.
std::optional<unsigned __int128> warm_file_digest(const std::string& path, uint64_t size);
// XXH3-128 of `bytes`, as warm_file_digest gives it for a file holding them.
unsigned __int128 warm_bytes_digest(std::string_view bytes);

}  // namespace tembic
