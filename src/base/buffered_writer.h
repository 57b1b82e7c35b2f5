// A buffered front for AtomicFileWriter: small writes collect in a buffer,
// large ones go straight through, so a format writer can emit field by field.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/result.h"

namespace tembic {

class BufferedFileWriter {
 public:
  static constexpr uint64_t kDefaultCapacity = 1 << 20;  // 1 MiB

  // Creates the temporary file of `path` (see AtomicFileWriter::create).
  static Result<BufferedFileWriter> create(const std::string& path, const std::string& tmp_name = {},
                                           uint64_t capacity = kDefaultCapacity,
                                           FileFlush flush = FileFlush::OnFinish);

  // Copies the bytes into the buffer when they fit, else flushes the buffer
  // and writes them through. The first I/O error is returned.
  Status<> write(std::span<const uint8_t> bytes);
  Status<> write(std::string_view bytes);
  Status<> u32(uint32_t v);
  Status<> u64(uint64_t v);
  // Bytes accepted so far (buffered or written).
  uint64_t size() const { return file_.size() + buf_.size(); }
  // Flushes the buffer, flushes the file to stable storage (unless it is
  // left to the commit) and renames it over the final name.
  Status<> finish();
  // Flushes the buffer and the file to stable storage and closes it under
  // its temporary name, which it returns (AtomicFileWriter::finish_unpublished).
  Result<std::string> finish_unpublished();

 private:
  Status<> flush_buffer();
  AtomicFileWriter file_;
  std::vector<uint8_t> buf_;
  uint64_t capacity_ = kDefaultCapacity;
};

}  // namespace tembic
