/*
 * Converts the warm record to and from its text form and computes the digests stored in it.
 * warm_record_text and parse_warm_record mirror each other: one appends a checksum over the lines
 * so far, the other verifies that checksum before it reads a single field. read_warm_record feeds
 * the parser from disk and reports an unreadable file and a malformed one alike as none.
 * warm_file_digest hashes through a mapping and falls back to reads, and warm_bytes_digest gives
 * the same value for bytes in memory.
 */
#include "ann/warm_record.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <xxhash.h>

#include "base/hex_text.h"
#include "base/mapped_file.h"
#include "base/safe_fs.h"
#include "base/xxh3.h"

namespace tembic {

namespace {

constexpr std::string_view kHeadLine = "tembic warm set 1\n";
constexpr uint64_t kDigestChunk = uint64_t{1} << 20;
// The page multiple matters because madvise needs a page-aligned start address, and hash_mapped
// calls it at multiples of this size.
constexpr uint64_t kMappedDigestPart = uint64_t{8} << 20;  // a multiple of the page size

// Exactly `digits` lower-case hex digits.
std::optional<unsigned __int128> parse_hex(std::string_view text, size_t digits) {
  if (text.size() != digits) return std::nullopt;
  unsigned __int128 v = 0;
  for (const char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    v = v << 4 | static_cast<unsigned>(d);
  }
  return v;
}

std::optional<uint64_t> parse_decimal(std::string_view text) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits; larger 20-digit numbers are
  // refused by from_chars as out of range. Leading zeros are refused so that a size has one
  // spelling: "0" passes, "007" does not.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  uint64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  // The end pointer check refuses trailing characters, as in "12a", where from_chars itself
  // succeeds after "12".
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t at = 0;
  // `<=` lets a trailing space yield a last empty field: "a " gives "a" and "", and "a  b" gives
  // three fields. Stray spaces therefore change the field count or content, and the parser refuses
  // the line. The views point into the caller's text.
  while (at <= line.size()) {
    const size_t space = line.find(' ', at);
    const size_t end = space == std::string_view::npos ? line.size() : space;
    out.push_back(line.substr(at, end - at));
    if (space == std::string_view::npos) break;
    at = space + 1;
  }
  return out;
}

// Whether the temporary name ends in ".tmp.<digits>.<digits>".
bool unique_tmp_suffix(std::string_view rest) {
  if (!rest.starts_with(".tmp.")) return false;
  rest.remove_prefix(5);
  const size_t dot = rest.find('.');
  // Empty halves need their own test because all_of is true for an empty range. For ".tmp.12.3"
  // the rest is "12.3" and splits into "12" and "3"; "1.2.3" fails, as its second half "2.3"
  // contains a dot.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  return digits(rest.substr(0, dot)) && digits(rest.substr(dot + 1));
}

}  // namespace

bool is_warm_file_name(std::string_view name) {
  return std::find(std::begin(kWarmFileNames), std::end(kWarmFileNames), name) != std::end(kWarmFileNames);
}

bool is_warm_temporary_name(std::string_view name) {
  if (name == "ann.model.json.tmp") return true;
  for (std::string_view base : kWarmFileNames)
    if (name.starts_with(base) && unique_tmp_suffix(name.substr(base.size()))) return true;
  const std::string_view record = kWarmRecordName;
  return name.starts_with(record) && unique_tmp_suffix(name.substr(record.size()));
}

// The pointer leads into `files` and is invalid once that vector grows or is destroyed.
const WarmRecordEntry* WarmRecord::find(std::string_view name) const {
  for (const WarmRecordEntry& e : files)
    if (e.name == name) return &e;
  return nullptr;
}

std::string warm_record_text(const WarmRecord& record) {
  std::string out(kHeadLine);
  out += "stamp " + hex64(record.stamp) + "\n";
  for (const WarmRecordEntry& e : record.files) {
    out += "file " + e.name + " " + std::to_string(e.size) + " " + hex128(e.digest);
    if (!e.pending.empty()) out += " " + e.pending;
    out += "\n";
  }
  // The right-hand side is evaluated before the append, so the hash covers the lines up to here
  // and not the check line itself.
  out += "check " + hex64(xxh3_64(out)) + "\n";
  return out;
}

std::optional<WarmRecord> parse_warm_record(std::string_view text) {
  if (text.size() > kMaxWarmRecordBytes || !text.starts_with(kHeadLine) || !text.ends_with('\n')) return std::nullopt;
  // The check line is the last one and covers everything before it.
  const size_t last = text.rfind('\n', text.size() - 2);
  // Text consisting of the head line alone ends up here, since its one newline is the final one.
  if (last == std::string_view::npos) return std::nullopt;
  const std::string_view check_line = text.substr(last + 1, text.size() - last - 2);
  if (!check_line.starts_with("check ")) return std::nullopt;
  const auto check = parse_hex(check_line.substr(6), 16);
  if (!check || static_cast<uint64_t>(*check) != xxh3_64(text.substr(0, last + 1))) return std::nullopt;

  WarmRecord record;
  // `last` is at or beyond the head line's newline, so this length cannot go below zero. The body
  // is empty or ends in a newline, which is why the loop can use `nl` without testing for npos.
  std::string_view body = text.substr(kHeadLine.size(), last + 1 - kHeadLine.size());
  bool stamped = false;
  while (!body.empty()) {
    const size_t nl = body.find('\n');
    const std::string_view line = body.substr(0, nl);
    body.remove_prefix(nl + 1);
    const std::vector<std::string_view> f = split_spaces(line);
    // The first line after the head must be the stamp. A second stamp line fails the "file" test
    // below.
    if (!stamped) {
      if (f.size() != 2 || f[0] != "stamp") return std::nullopt;
      const auto stamp = parse_hex(f[1], 16);
      if (!stamp) return std::nullopt;
      record.stamp = static_cast<uint64_t>(*stamp);
      stamped = true;
      continue;
    }
    if ((f.size() != 4 && f.size() != 5) || f[0] != "file" || !is_warm_file_name(f[1]) || record.find(f[1]))
      return std::nullopt;
    WarmRecordEntry e;
    e.name = std::string(f[1]);
    const auto size = parse_decimal(f[2]);
    const auto digest = parse_hex(f[3], 32);
    if (!size || !digest) return std::nullopt;
    e.size = *size;
    e.digest = *digest;
    if (f.size() == 5) {
      // The temporary name must be built from the entry's own name, so a record cannot make
      // settle_warm_files rename some unrelated file into place.
      if (!f[4].starts_with(f[1]) || !unique_tmp_suffix(f[4].substr(f[1].size()))) return std::nullopt;
      e.pending = std::string(f[4]);
    }
    record.files.push_back(std::move(e));
  }
  // A body without lines has no stamp and is refused, while a stamp with no file lines is a valid,
  // empty set.
  if (!stamped) return std::nullopt;
  return record;
}

std::optional<WarmRecord> read_warm_record(const std::string& generation_dir) {
  auto text = read_file_no_follow(path_join(generation_dir, kWarmRecordName), kMaxWarmRecordBytes);
  if (!text) return std::nullopt;
  return parse_warm_record(*text);
}

namespace {

// Feeds the `size` bytes of `fd` to `state` straight from a mapping: copying
// every byte into a buffer first was most of the open of a large warmed
// generation. Each part hashed leaves resident memory at once, so a file as
// large as a vector index never is resident whole. None when the file
// cannot be mapped.
std::optional<bool> hash_mapped(int fd, uint64_t size, XXH3_state_t* state) {
  void* p = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  // None is returned before anything has been fed to `state`, so the caller can start over with
  // hash_read on the same state. False, by contrast, means that hashing itself failed.
  if (p == MAP_FAILED) return std::nullopt;
  (void)::madvise(p, static_cast<size_t>(size), MADV_SEQUENTIAL);
  auto* bytes = static_cast<uint8_t*>(p);
  bool ok = true;
  for (uint64_t at = 0; ok && at < size; at += kMappedDigestPart) {
    // The last part may be shorter: 20 MiB is hashed as 8, 8 and 4 MiB. The state carries over
    // between parts, so the split does not affect the digest.
    const auto len = static_cast<size_t>(std::min(kMappedDigestPart, size - at));
    ok = XXH3_128bits_update(state, bytes + at, len) == XXH_OK;
    (void)::madvise(bytes + at, len, MADV_DONTNEED);
  }
  ::munmap(p, static_cast<size_t>(size));
  return ok;
}

// The same through reads, for a file that cannot be mapped.
bool hash_read(int fd, uint64_t size, XXH3_state_t* state) {
  std::vector<uint8_t> buf(static_cast<size_t>(std::min(size, kDigestChunk)));
  for (uint64_t at = 0; at < size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - at));
    const ssize_t got = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    // Zero means the file ended before `size` bytes were read, which counts as a failure just like
    // a read error. A short read is fine, as `at` advances by what arrived.
    if (got <= 0) return false;
    XXH3_128bits_update(state, buf.data(), static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
  return true;
}

}  // namespace

std::optional<unsigned __int128> warm_file_digest(const std::string& path, uint64_t size) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG test
  // then refuses it. O_NOFOLLOW makes the open fail if the last path component is a link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  XXH3_state_t* state = XXH3_createState();
  bool ok = state && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size &&
            XXH3_128bits_reset(state) == XXH_OK;
  // mmap refuses a length of 0, so an empty file skips both routes and takes the digest of the
  // freshly reset state.
  if (ok && size > 0) {
    const std::optional<bool> mapped = hash_mapped(fd, size, state);
    ok = mapped ? *mapped : hash_read(fd, size, state);
  }
  std::optional<unsigned __int128> out;
  // Checks the size again after hashing, so a file that grew or shrank meanwhile gives none.
  if (ok && ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) == size) {
    const XXH128_hash_t h = XXH3_128bits_digest(state);
    // The cast comes before the shift because shifting a 64-bit value by 64 is undefined.
    out = static_cast<unsigned __int128>(h.high64) << 64 | h.low64;
  }
  if (state) XXH3_freeState(state);
  ::close(fd);
  return out;
}

// One-shot and streaming XXH3-128 agree on the same bytes, so a digest taken from memory can be
// compared with one from warm_file_digest. The two halves must be joined in the same order as
// there.
unsigned __int128 warm_bytes_digest(std::string_view bytes) {
  const XXH128_hash_t h = XXH3_128bits(bytes.data(), bytes.size());
  return static_cast<unsigned __int128>(h.high64) << 64 | h.low64;
}

}  // namespace tembic
