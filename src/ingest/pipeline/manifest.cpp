/*
 * Converts manifests to and from their binary form and compares two of them. Writing encodes
 * everything in memory before the file is opened, so a path too long to store fails without
 * touching the disk; reading loads the file whole and keeps the complete entries it finds. Encoder
 * and decoder share one field order and must change together.
 */
#include "ingest/pipeline/manifest.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/atomic_file.h"
#include "base/byte_io.h"
#include "base/mapped_file.h"
#include "base/toc_header.h"
#include "base/utf8.h"

namespace tembic {
namespace {

constexpr uint32_t kManifestMagic = 0x4E414D54;  // "TMAN"
constexpr uint32_t kManifestVersion = 1;

}  // namespace

Result<std::vector<uint8_t>> encode_manifest(const Manifest& manifest) {
  ByteWriter w;
  // The header takes 4 + 4 + 8 + 8 = 24 bytes and an entry 4 + 8 + 8 = 20 besides its path, so a
  // single entry "a.py" makes 48 in total.
  uint64_t total = 24;
  for (const auto& e : manifest.entries) total += e.path.size() + 20;
  w.reserve(total);
  w.u32(kManifestMagic);
  w.u32(kManifestVersion);
  w.u64(manifest.stamp);
  w.u64(manifest.entries.size());
  for (const auto& e : manifest.entries) {
    if (e.path.size() > UINT32_MAX) return fail_msg("manifest path longer than 4 GiB: " + e.path.substr(0, 64));
    w.u32(static_cast<uint32_t>(e.path.size()));
    w.bytes(e.path);
    w.u64(e.size);
    w.put<int64_t>(e.mtime);
  }
  return w.take();
}

Status<> write_manifest(const Manifest& manifest, const std::string& path) {
  auto bytes = encode_manifest(manifest);
  if (!bytes) return fail(std::move(bytes).error());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail_msg(path + ": " + std::strerror(errno));
  if (int err = write_fully(fd, *bytes)) {
    close(fd);
    return fail_msg(path + ": " + std::strerror(err));
  }
  // A delayed write error may surface only at close, so its result counts too.
  if (close(fd) != 0) return fail_msg(path + ": " + std::strerror(errno));
  return Unit{};
}

Manifest decode_manifest(std::span<const uint8_t> bytes) {
  Manifest out;
  ByteReader r(bytes);
  uint32_t magic = 0, version = 0;
  uint64_t stamp = 0, count = 0;
  if (!r.u32(magic) || !r.u32(version) || !r.u64(stamp) || !r.u64(count)) return out;
  if (magic != kManifestMagic || version != kManifestVersion) return out;
  out.stamp = stamp;
  // Every entry takes at least 20 bytes, so the count cannot size more than that.
  out.entries.reserve(std::min<uint64_t>(count, r.remaining() / 20));
  while (out.entries.size() < count) {
    uint32_t len = 0;
    if (!r.u32(len)) break;
    // Widening len to 64 bits keeps the sum from wrapping near 4 GiB. Once this check passes, the
    // path and both 8-byte fields are present, which is why the results of the next three reads
    // are dropped.
    if (r.remaining() < uint64_t{len} + 16) break;
    std::string_view path;
    uint64_t size = 0;
    int64_t mtime = 0;
    (void)r.text(len, path);
    (void)r.u64(size);
    (void)r.read(mtime);
    out.entries.push_back({decode_utf8_lossy(path), size, mtime});
  }
  return out;
}

std::optional<Manifest> read_manifest(const std::string& path) {
  auto text = read_file_no_follow(path, kMaxFileTableBytes);
  if (!text) return std::nullopt;
  const std::string& s = *text;
  return decode_manifest({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

// Pairing by index relies on both lists being sorted by path; one added or renamed file gives
// none. The returned pointers refer into `now`, which must outlive them with its entries
// unchanged. With `most` at 2, a third moved entry gives none.
std::optional<std::vector<const ManifestEntry*>> moved_entries(const Manifest& now, const Manifest& before,
                                                               size_t most) {
  if (now.entries.size() != before.entries.size()) return std::nullopt;
  std::vector<const ManifestEntry*> moved;
  for (size_t i = 0; i < now.entries.size(); ++i) {
    const ManifestEntry& e = now.entries[i];
    const ManifestEntry& p = before.entries[i];
    if (e.path != p.path) return std::nullopt;
    if (e.size == p.size && e.mtime == p.mtime) continue;
    if (moved.size() == most) return std::nullopt;
    moved.push_back(&e);
  }
  return moved;
}

}  // namespace tembic
