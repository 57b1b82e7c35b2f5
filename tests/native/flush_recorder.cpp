#include "flush_recorder.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tembic::flush_recording {
std::mutex mutex;
std::set<ino_t>* flushed = nullptr;
}  // namespace tembic::flush_recording

// Every fsync of the test program: the flushed entry's inode is noted while
// a FlushRecorder lives.
extern "C" int fsync(int fd) {
  {
    std::lock_guard<std::mutex> lock(tembic::flush_recording::mutex);
    struct stat st {};
    if (tembic::flush_recording::flushed != nullptr && ::fstat(fd, &st) == 0)
      tembic::flush_recording::flushed->insert(st.st_ino);
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
