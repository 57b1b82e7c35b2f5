/*
 * Collects small writes in buf_ and passes them in order to an AtomicFileWriter, which owns the
 * temporary file and the rename. Both finish methods empty the buffer first, as bytes still in it
 * would be missing from the file. Destroying an unfinished writer drops the buffer, and file_
 * removes the temporary file.
 */
#include "base/buffered_writer.h"

#include <cstring>

namespace tembic {

Result<BufferedFileWriter> BufferedFileWriter::create(const std::string& path, const std::string& tmp_name,
                                                      uint64_t capacity, FileFlush flush) {
  auto f = AtomicFileWriter::create(path, tmp_name, flush);
  if (!f) return fail(std::move(f).error());
  BufferedFileWriter w;
  w.file_ = std::move(*f);
  w.capacity_ = capacity;
  w.buf_.reserve(capacity);
  return w;
}

Status<> BufferedFileWriter::flush_buffer() {
  if (buf_.empty()) return Unit{};
  auto s = file_.write(std::span<const uint8_t>(buf_));
  // Cleared on failure too, so no byte is handed to the file twice.
  buf_.clear();
  return s;
}

Status<> BufferedFileWriter::write(std::span<const uint8_t> bytes) {
  // buf_ never holds more than capacity_, so the subtraction cannot wrap. With capacity 8 and 6
  // bytes held, writing 5 flushes the 6 and buffers the 5; writing 9 flushes the 6 and sends the 9
  // directly.
  if (bytes.size() <= capacity_ - buf_.size()) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return Unit{};
  }
  if (auto s = flush_buffer(); !s) return s;
  if (bytes.size() <= capacity_) {
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return Unit{};
  }
  return file_.write(bytes);
}

Result<std::string> BufferedFileWriter::finish_unpublished() {
  if (auto s = flush_buffer(); !s) {
    file_.abort();
    return fail(std::move(s).error());
  }
  return file_.finish_unpublished();
}

Status<> BufferedFileWriter::write(std::string_view bytes) {
  return write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

Status<> BufferedFileWriter::u32(uint32_t v) {
  uint8_t b[4];
  std::memcpy(b, &v, 4);  // little-endian hosts only
  return write(std::span<const uint8_t>(b, 4));
}

Status<> BufferedFileWriter::u64(uint64_t v) {
  uint8_t b[8];
  std::memcpy(b, &v, 8);
  return write(std::span<const uint8_t>(b, 8));
}

Status<> BufferedFileWriter::finish() {
  if (auto s = flush_buffer(); !s) return s;
  return file_.finish();
}

}  // namespace tembic
