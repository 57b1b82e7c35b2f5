// Read-only views of files that may come from anywhere (an index can be
// shipped inside a cloned repository): opened without following a final
// symbolic link, required to be regular files, mapped read-only.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace tembic {

// Why `MappedFile::open_staged` failed: at opening (a link, not a regular
// file, or the open itself refused) or at mapping, with the reason's text
// alone, so a caller can word each stage its own way.
struct MapFailure {
  enum class Stage { Open, TooLarge, Map } stage;
  const char* open_verb;  // "cannot open", "refusing to open", "cannot stat"
  std::string reason;
  uint64_t size = 0;  // TooLarge: the file's length
};

class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  ~MappedFile();

  // Maps `path`. Fails when it is a symbolic link, not a regular file, or
  // cannot be opened or mapped; the message names the path and the reason.
  // An empty file gives an empty view.
  static Result<MappedFile> open(const std::string& path);
  // As `open`, with the stage and reason of a failure kept apart.
  static Result<MappedFile, MapFailure> open_staged(const std::string& path);
  // As `open_staged`, refusing (TooLarge) a file longer than `max_size`
  // bytes before it is mapped.
  static Result<MappedFile, MapFailure> open_bounded(const std::string& path, uint64_t max_size);

  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  const uint8_t* data() const { return data_; }
  uint64_t size() const { return size_; }

  // Lets the view's pages leave this process's resident memory; the bytes
  // stay readable (a later read brings them back from the file). For one
  // pass over a file larger than what should stay resident.
  void drop_resident() const;
  // The same for the pages that hold bytes [offset, offset + len) (cut to
  // the view); a page only partly in the range goes too.
  void drop_resident(uint64_t offset, uint64_t len) const;

 private:
  const uint8_t* data_ = nullptr;
  uint64_t size_ = 0;
};

// Reads a whole regular file (not through a link) into memory. A file larger
// than `max_size` bytes, the most its format allows, is refused before
// anything is allocated for it.
Result<std::string> read_file_no_follow(const std::string& path, uint64_t max_size);

// Maps a regular file (not through a link) as `MappedFile::open` does, after
// refusing one larger than `max_size` bytes with the message of
// `read_file_no_follow`. A mapping costs no reading: only the pages a parser
// touches are read, so bytes a format leaves unread cost nothing.
Result<MappedFile> map_file_no_follow(const std::string& path, uint64_t max_size);

// The length of a regular file (not through a link) and its first
// min(length, n) bytes, read without touching the rest; for a header that
// decides whether the file is worth mapping.
struct FileHead {
  uint64_t size = 0;
  std::vector<uint8_t> bytes;
};
Result<FileHead> read_file_head_no_follow(const std::string& path, uint64_t n);

}  // namespace tembic
