// Durable file publication: write under a temporary name unique to the writer,
// flush to stable storage, then rename over the final name. A reader sees the
// old file or the whole new one, never a torn one.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tembic {

// Writes all of `bytes` to `fd`, retrying interrupted and short writes.
// Returns 0, or the errno of the failure (EIO for a write that wrote nothing).
int write_fully(int fd, std::span<const uint8_t> bytes);
int write_fully(int fd, std::string_view bytes);

// Writes `bytes` to `path` (created or truncated, mode 0644; a link at
// `path` is refused) and flushes them to stable storage. Returns 0, or the
// errno of the first failure. No rename: the caller publishes the file.
int write_file_flushed(const std::string& path, std::span<const uint8_t> bytes);
int write_file_flushed(const std::string& path, std::string_view bytes);

// The temporary name a writer of `path` uses: "<path>.tmp.<pid>.<n>", with n
// counting per process, so two writers (threads or processes) never meet.
std::string unique_tmp_name(const std::string& path);

// When a file a writer publishes reaches stable storage. `OnFinish`: finish()
// flushes it before the rename. `ByCommit`: finish() starts the kernel
// writing the file out without waiting for it (start_writeback) and renames;
// the file lies in a staging generation whose commit flushes each of its
// files before `CURRENT` names it (commit_generation with
// CommitFlush::Everything), so the disk works while the build goes on and the
// commit mostly finds the data written. `Scratch`: never flushed; the file is
// removed before the commit.
enum class FileFlush : uint8_t { OnFinish, ByCommit, Scratch };

// Streams bytes into a temporary file and publishes it on finish(). A writer
// that is destroyed without finish() removes its temporary file. Not copyable;
// one thread at a time.
class AtomicFileWriter {
 public:
  AtomicFileWriter() = default;
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;
  AtomicFileWriter(AtomicFileWriter&& other) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& other) noexcept;
  ~AtomicFileWriter();

  // Creates the temporary file for `path` (exclusive create, mode 0644).
  // `tmp_name` overrides the temporary name (for formats whose temporary
  // name is fixed); empty means unique_tmp_name(path).
  static Result<AtomicFileWriter> create(const std::string& path, const std::string& tmp_name = {},
                                         FileFlush flush = FileFlush::OnFinish);

  Status<> write(std::span<const uint8_t> bytes);
  Status<> write(std::string_view bytes);
  // Bytes written so far.
  uint64_t size() const { return size_; }
  // Flushes the data to stable storage (unless it is left to the commit)
  // and renames over the final name.
  Status<> finish();
  // Removes the temporary file; the final name is untouched.
  void abort();
  // Flushes the data to stable storage and closes the file, leaving it
  // under its temporary name, which it returns: the caller publishes it
  // (and removes it when it does not).
  Result<std::string> finish_unpublished();

 private:
  int fd_ = -1;
  std::string path_;
  std::string tmp_;
  uint64_t size_ = 0;
  FileFlush flush_ = FileFlush::OnFinish;
};

// write, fsync and rename in one call.
Status<> write_file_atomic(const std::string& path, std::span<const uint8_t> bytes);
Status<> write_file_atomic(const std::string& path, std::string_view bytes);

// Flushes a directory's entries (after a rename that publishes something).
Status<> fsync_dir(const std::string& dir);

// Flushes an existing regular file's data to stable storage.
Status<> fsync_file(const std::string& path);

// Asks the kernel to start writing `fd`'s dirty pages out, without waiting
// for them and without flushing metadata. A hint only: whether the kernel
// took it is returned, and a refusal (a filesystem without it) changes
// nothing of what a later flush guarantees or reports.
bool start_writeback(int fd);

}  // namespace tembic
