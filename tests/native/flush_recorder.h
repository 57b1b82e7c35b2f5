// Which files and directories the code under test flushes: every fsync of
// the test program goes through flush_recorder.cpp, which, while a
// FlushRecorder lives, notes the inode of each entry flushed.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <set>

namespace tembic {

namespace flush_recording {
extern std::mutex mutex;
extern std::set<ino_t>* flushed;
}  // namespace flush_recording

// Notes the inodes flushed while it lives; one at a time.
class FlushRecorder {
 public:
  FlushRecorder() {
    std::lock_guard<std::mutex> lock(flush_recording::mutex);
    flush_recording::flushed = &flushed_;
  }
  ~FlushRecorder() {
    std::lock_guard<std::mutex> lock(flush_recording::mutex);
    flush_recording::flushed = nullptr;
  }
  FlushRecorder(const FlushRecorder&) = delete;
  FlushRecorder& operator=(const FlushRecorder&) = delete;

  bool flushed(ino_t ino) {
    std::lock_guard<std::mutex> lock(flush_recording::mutex);
    return flushed_.count(ino) != 0;
  }

 private:
  std::set<ino_t> flushed_;
};

}  // namespace tembic
