// The manifest of a source tree (the files a build indexes, with size and
// modification time) and its file "manifest.bin": "TMAN", version 1, the
// build stamp, the entry count, then per entry a u32 path length, the path
// bytes, the size (u64) and the time (i64), all little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace tembic {

struct ManifestEntry {
  std::string path;   // the scan root joined with the relative components
  uint64_t size = 0;  // bytes
  int64_t mtime = 0;  // nanoseconds since the Unix epoch, 0 for earlier times

  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct Manifest {
  std::vector<ManifestEntry> entries;  // ascending by the path's bytes
  uint64_t stamp = 0;                  // the build stamp; 0 as scanned

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The bytes of "manifest.bin" for `manifest`. A path of 4 GiB or more cannot
// be stored and fails.
Result<std::vector<uint8_t>> encode_manifest(const Manifest& manifest);

// Writes "manifest.bin" at `path` directly (create or truncate, write all,
// close): its callers write inside a staging generation, which becomes
// visible only when committed. Errors name the path.
Status<> write_manifest(const Manifest& manifest, const std::string& path);

// Reads manifest bytes tolerantly: a short file, another magic or another
// version give an empty manifest with stamp 0; entries stop silently where
// the bytes end; paths are decoded lossily. Never fails.
Manifest decode_manifest(std::span<const uint8_t> bytes);

// Reads a previous generation's "manifest.bin": nothing when the file cannot
// be read (no previous manifest), else decode_manifest of its bytes.
std::optional<Manifest> read_manifest(const std::string& path);

// The entries of `now` whose size or time moved, paired by position with
// `before`; none when the two list other paths or more than `most` moved.
std::optional<std::vector<const ManifestEntry*>> moved_entries(const Manifest& now, const Manifest& before,
                                                               size_t most = SIZE_MAX);

}  // namespace tembic
