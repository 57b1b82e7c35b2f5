// The bytes a product writer of a warm-up file gives, for test images: the
// writer runs against a scratch file, which is read back and removed. A
// writer that fails ends the program with a message, so no image is silently
// short. No test framework here, so bench programs can include it.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/buffered_writer.h"
#include "base/mapped_file.h"

namespace tembic {

// `write(BufferedFileWriter&)` returns the writer's Status<>.
template <class Write>
std::vector<uint8_t> product_image(Write&& write) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tembic-image-XXXXXX";
  auto stop = [&](const std::string& why) {
    std::fprintf(stderr, "product_image: %s\n", why.c_str());
    std::abort();
  };
  if (!::mkdtemp(dir.data())) stop("cannot make a scratch directory under " + dir);
  const std::string path = dir + "/image";
  auto out = BufferedFileWriter::create(path, {}, BufferedFileWriter::kDefaultCapacity, FileFlush::Scratch);
  if (!out) stop(out.error().message);
  if (auto s = write(*out); !s) stop(s.error().message);
  if (auto s = out->finish(); !s) stop(s.error().message);
  auto bytes = read_file_no_follow(path, UINT64_MAX);
  if (!bytes) stop(bytes.error().message);
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
  return std::vector<uint8_t>(bytes->begin(), bytes->end());
}

}  // namespace tembic
