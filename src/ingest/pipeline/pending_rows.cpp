/*
 * Carries batches of link rows to their end, either appended to a larger batch in memory or
 * encoded as binary records on disk. Both routes add a base to the node ids, so that they still
 * point at their nodes after a merge. On the disk route, write_pending_rows encodes into the
 * buffers of a SpillSet, whose writers pass the bytes to their files when a buffer fills, on flush
 * and on close. A write error sticks in its writer, so a caller can encode many rows and test the
 * status once.
 */
#include "ingest/pipeline/pending_rows.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/atomic_file.h"

namespace tembic {
namespace {

constexpr size_t kSpillBuffer = 8192;

// The longest prefix of `s` of at most `limit` bytes that ends on a UTF-8
// character boundary.
std::string_view cut_at_char(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // As s is longer than the limit, s[n] is the first byte left out. If it is a continuation byte,
  // the cut would split a character, so n steps back to the lead byte. With a limit of 255 and a
  // three-byte character at bytes 254 to 256, n goes from 255 to 254 and the whole character is
  // dropped.
  size_t n = limit;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

// The cut comes before the length is written, so the length matches the bytes that follow: 300
// ASCII bytes become the length 255 and 255 bytes.
void put_text_u8(SpillWriter& w, std::string_view s) {
  s = cut_at_char(s, 0xFF);
  w.put_le<uint8_t>(static_cast<uint8_t>(s.size()));
  w.put(s.data(), s.size());
}

void put_text_u16(SpillWriter& w, std::string_view s) {
  s = cut_at_char(s, 0xFFFF);
  w.put_le<uint16_t>(static_cast<uint16_t>(s.size()));
  w.put(s.data(), s.size());
}

// The order of these calls is the record format, 41 bytes without padding, and differs from the
// member order of RefRow. A reader has to take the fields in this same order.
void put_ref(SpillWriter& w, const RefRow& r, uint64_t base) {
  w.put_le<uint64_t>(r.owner + base);
  w.put_le<uint32_t>(r.name_id);
  w.put_le<uint32_t>(r.path_id);
  w.put_le<uint32_t>(r.second_text_id);
  w.put_le<uint32_t>(r.pos1);
  w.put_le<uint32_t>(r.pos2);
  w.put_le<uint8_t>(r.kind);
  w.put_le<uint8_t>(r.flag);
  w.put_le<uint32_t>(r.first_text_id);
  w.put_le<uint32_t>(r.fourth_text_id);
  w.put_le<uint8_t>(r.tag);
  w.put_le<uint16_t>(r.arguments);
}

}  // namespace

void append_pending_rows(PendingRows& into, PendingRows&& rows, uint64_t base) {
  for (RefRow& r : rows.refs) {
    r.owner += base;
    into.refs.push_back(r);
  }
  for (ArgRow& r : rows.args) {
    r.owner += base;
    into.args.push_back(std::move(r));
  }
  for (ParamRow& r : rows.params) {
    r.node += base;
    into.params.push_back(std::move(r));
  }
  for (RetRow& r : rows.rets) into.rets.push_back(std::move(r));
  for (SigRow& r : rows.sigs) {
    r.node += base;
    into.sigs.push_back(r);
  }
  for (RequestSiteRow& r : rows.reqs) {
    r.node += base;
    into.reqs.push_back(std::move(r));
  }
  // The ids in the source are already moved and its strings moved from, so it is emptied;
  // appending it a second time adds nothing.
  rows = PendingRows{};
}

SpillWriter::SpillWriter(SpillWriter&& o) noexcept
    : fd_(o.fd_),
      path_(std::move(o.path_)),
      buf_(std::move(o.buf_)),
      records_(o.records_),
      error_(std::move(o.error_)),
      side_(std::move(o.side_)) {
  // The descriptor has one owner. Without this reset the destructor of o would close the file
  // under the new writer.
  o.fd_ = -1;
}

SpillWriter& SpillWriter::operator=(SpillWriter&& o) noexcept {
  if (this != &o) {
    (void)close();
    fd_ = o.fd_;
    o.fd_ = -1;
    path_ = std::move(o.path_);
    buf_ = std::move(o.buf_);
    records_ = o.records_;
    error_ = std::move(o.error_);
    side_ = std::move(o.side_);
  }
  return *this;
}

SpillWriter::~SpillWriter() { (void)close(); }

Result<SpillWriter> SpillWriter::create(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail_msg(path + ": " + std::strerror(errno));
  SpillWriter w;
  w.fd_ = fd;
  w.path_ = path;
  w.buf_.reserve(kSpillBuffer);
  return w;
}

void SpillWriter::put(const void* bytes, size_t n) {
  const auto* p = static_cast<const uint8_t*>(bytes);
  // Flushes only when the limit would be passed: 8000 buffered bytes plus 192 stay in memory, and
  // the next byte first writes out those 8192.
  if (buf_.size() + n > kSpillBuffer) (void)flush();
  if (n >= kSpillBuffer) {
    buf_.insert(buf_.end(), p, p + n);
    (void)flush();
    return;
  }
  buf_.insert(buf_.end(), p, p + n);
}

Status<> SpillWriter::flush() {
  if (error_) return fail(*error_);
  if (fd_ >= 0) {
    if (int err = write_fully(fd_, buf_)) {
      error_ = Error{path_ + ": " + std::strerror(err)};
      buf_.clear();
      return fail(*error_);
    }
  }
  buf_.clear();
  return Unit{};
}

Status<> SpillWriter::close() {
  if (fd_ < 0) return error_ ? Status<>(fail(*error_)) : Status<>(Unit{});
  auto st = flush();
  // The call to ::close stands first in the condition so that the descriptor is given back even
  // after a failed flush, whose error then takes precedence.
  if (::close(fd_) != 0 && st.ok()) {
    error_ = Error{path_ + ": " + std::strerror(errno)};
    st = fail(*error_);
  }
  fd_ = -1;
  return st;
}

std::string spill_companion_path(const std::string& path, const std::string& extension) {
  size_t name_start = path.rfind('/');
  name_start = name_start == std::string::npos ? 0 : name_start + 1;
  size_t dot = path.rfind('.');
  // "out/a.refs.spill" with "args" gives "out/a.refs.args". In "out.d/spill" the last dot belongs
  // to the directory, so the result is "out.d/spill.args".
  if (dot != std::string::npos && dot > name_start) return path.substr(0, dot + 1) + extension;
  return path + "." + extension;
}

Result<SpillSet> SpillSet::create(const std::string& main_spill_path) {
  SpillSet set;
  // write_pending_rows addresses the writers by index, so this order must match its w[0] to w[5].
  for (const char* ext : {"", "args", "params", "rets", "sigs", "reqs"}) {
    std::string path = *ext ? spill_companion_path(main_spill_path, ext) : main_spill_path;
    auto w = SpillWriter::create(path);
    if (!w) return fail(std::move(w).error());
    set.writers.push_back(std::move(*w));
  }
  return set;
}

Status<> write_pending_rows(SpillSet& sink, PendingRows&& rows, uint64_t base) {
  PendingRows local = std::move(rows);
  rows = PendingRows{};
  auto& w = sink.writers;
  for (const RefRow& r : local.refs) {
    put_ref(w[0], r, base);
    w[0].count_record();
    // The copy kept in memory gets the base added too, so its owner equals the one in the record.
    if (r.kind == 2 || r.kind == 3) {
      RefRow kept = r;
      kept.owner += base;
      w[0].side_list().push_back(kept);
    }
  }
  for (const ArgRow& r : local.args) {
    w[1].put_le<uint64_t>(r.owner + base);
    w[1].put_le<uint32_t>(r.pos1);
    w[1].put_le<uint32_t>(r.pos2);
    w[1].put_le<uint16_t>(r.value);
    w[1].put_le<uint8_t>(r.kind);
    w[1].put_le<uint8_t>(r.flag);
    // An absent expression or keyword is written as length 0, the same as an empty one.
    put_text_u16(w[1], r.expression ? std::string_view(*r.expression) : std::string_view());
    put_text_u8(w[1], r.keyword ? std::string_view(*r.keyword) : std::string_view());
    w[1].count_record();
  }
  for (const ParamRow& r : local.params) {
    // The count field has 16 bits, so names past the first 65535 are left out and the count still
    // matches what follows.
    size_t count = r.names.size() < 0xFFFF ? r.names.size() : 0xFFFF;
    w[2].put_le<uint64_t>(r.node + base);
    w[2].put_le<uint16_t>(static_cast<uint16_t>(count));
    for (size_t i = 0; i < count; ++i) put_text_u8(w[2], r.names[i]);
    w[2].count_record();
  }
  for (const RetRow& r : local.rets) {
    put_text_u8(w[3], r.first);
    put_text_u8(w[3], r.second);
    w[3].count_record();
  }
  for (const SigRow& r : local.sigs) {
    w[4].put_le<uint64_t>(r.node + base);
    w[4].put_le<uint32_t>(r.value);
    w[4].put(r.signature.data(), r.signature.size());
    w[4].count_record();
  }
  for (const RequestSiteRow& r : local.reqs) {
    w[5].put_le<uint64_t>(r.node + base);
    w[5].put_le<uint32_t>(r.pos1);
    w[5].put_le<uint32_t>(r.pos2);
    put_text_u8(w[5], r.method);
    put_text_u16(w[5], r.target);
    w[5].count_record();
  }
  // Write errors surface when a buffer fills; report the first one.
  for (auto& writer : w) {
    // Bytes still buffered have not been written yet, so success here is not final; a later flush
    // or close can still report an error.
    auto st = writer.status();
    if (!st) return st;
  }
  return Unit{};
}

}  // namespace tembic
