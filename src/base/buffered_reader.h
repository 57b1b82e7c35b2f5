// A sequential reader over a file with a fixed read buffer, for scratch files
// consumed front to back in records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace tembic {

inline constexpr const char* kFillWholeBufferError = "failed to fill whole buffer";

class BufferedFileReader {
 public:
  static constexpr uint64_t kDefaultCapacity = 1 << 20;  // 1 MiB

  BufferedFileReader() = default;
  BufferedFileReader(const BufferedFileReader&) = delete;
  BufferedFileReader& operator=(const BufferedFileReader&) = delete;
  BufferedFileReader(BufferedFileReader&& o) noexcept;
  BufferedFileReader& operator=(BufferedFileReader&& o) noexcept;
  ~BufferedFileReader();

  // Opens `path` for reading (a final link is refused).
  static Result<BufferedFileReader> open(const std::string& path, uint64_t capacity = kDefaultCapacity);

  // Fills `out[0, n)` completely; an end of file first gives
  // "failed to fill whole buffer", other failures the system's message.
  Status<> read_exact(uint8_t* out, uint64_t n);

  // Releases the buffer and closes the file.
  void close();

 private:
  int fd_ = -1;
  std::vector<uint8_t> buf_;
  uint64_t pos_ = 0;
  uint64_t len_ = 0;
};

}  // namespace tembic
