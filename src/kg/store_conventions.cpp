/*
 * Small helpers for naming, replacing, checking and weeding out the files of a store family, plus
 * the texts of the size-limit errors. Replacement goes through one atomic writer: the plain-bytes
 * form wraps its input as an unpatched image and calls the other. The helpers keep no state
 * between calls.
 */
#include "kg/store_conventions.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"

namespace tembic {

// Four digits is a minimum, not a limit: 3 gives "0003" and 12345 gives "12345". The buffer holds
// the ten digits of the largest u32.
std::string slab_name(uint32_t bucket, std::string_view suffix) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04u", bucket);
  return std::string(buf) + std::string(suffix);
}


Status<> replace_file(const std::string& path, const PatchedBytes& image, FileFlush flush) {
  auto w = AtomicFileWriter::create(path, path + ".tmp", flush);
  if (!w) return fail(std::move(w).error());
  Status<> written = Unit{};
  // The piece walk is not stopped on an error, so the flag skips the remaining writes and keeps
  // the first failure; finish is then not reached.
  image.for_each_piece([&](std::span<const uint8_t> piece) {
    if (written) written = w->write(piece);
  });
  if (!written) return written;
  return w->finish();
}

Status<> replace_file(const std::string& path, std::span<const uint8_t> bytes, FileFlush flush) {
  return replace_file(path, PatchedBytes(bytes), flush);
}

bool is_stale_slab_entry(std::string_view name, const GenerationFamily& family, uint32_t bucket_count) {
  if (name.size() > 4 && name.substr(name.size() - 4) == ".tmp") return true;
  std::string_view stem;
  bool matched = false;
  // An empty suffix must be skipped, since any name ends with it and would match.
  for (std::string_view s : {family.suffix, family.second_suffix})
    if (!s.empty() && name.size() > s.size() && name.substr(name.size() - s.size()) == s) {
      stem = name.substr(0, name.size() - s.size());
      matched = true;
    }
  if (!matched) return false;
  if (!stem.empty() && stem.front() == '+') stem.remove_prefix(1);
  if (stem.empty()) return false;
  uint64_t v = 0;
  // With 4 buckets, "0007" plus a family suffix is stale and "0003" is kept. Checking the u32
  // limit after each digit also keeps the u64 from overflowing on long names.
  for (char c : stem) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return false;  // not a bucket number: kept
  }
  return v >= bucket_count;
}

// The cheap tests come first: type, then length, and the whole file is hashed only when both
// agree.
bool file_has_digest(const std::string& path, uint64_t len, uint64_t digest) {
  if (entry_type(path) != EntryType::Regular) return false;
  auto m = MappedFile::open(path);
  if (!m || m->size() != len) return false;
  return XXH3_64bits(m->data(), m->size()) == digest;
}

bool same_file_path(const std::string& a, const std::string& b) {
  auto resolve = [](const std::string& p) {
    char buf[PATH_MAX];
    return ::realpath(p.c_str(), buf) ? std::string(buf) : p;
  };
  return resolve(a) == resolve(b);
}

std::string node_limit_message(uint64_t count) {
  return "index exceeds the supported node limit: " + std::to_string(count) + " definitions (max " +
         std::to_string(kMaxNodeCount) + "); node ids are 32-bit — split the corpus into multiple indexes";
}

std::string heap_limit_message(uint64_t bytes) {
  return "index string heap exceeds the 4 GiB addressable limit: " + std::to_string(bytes) + " bytes (max " +
         std::to_string(kMaxHeapBytes) +
         "); names/paths/signatures use 32-bit offsets — split the corpus into multiple indexes";
}

}  // namespace tembic
