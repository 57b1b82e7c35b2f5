// Child processes of outside programs: the program is found in the absolute
// directories of PATH only (never the current directory), started with an
// argument vector and no shell, with standard input from the null device and
// standard output and standard error as pipes. A ChildProcess that is dropped
// before it was waited for kills its process group and reaps the child, so
// no child outlives its owner as a zombie.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tembic {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// The description of the system error `err` (strerror).
std::string system_error_text(int err);

// The absolute path of the executable file `name` in the first absolute PATH
// directory that holds one. Empty and relative PATH entries, which would name
// the current directory, are skipped; so is a `name` with a "/". The error
// is ENOENT's description when nothing is found.
Result<std::string> find_program_on_path(std::string_view name);

class ChildProcess {
 public:
  // Starts `program` (found with find_program_on_path) with the arguments
  // `args` after argv[0] = `program`, in a process group of its own. The
  // error is the system error's description.
  static Result<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& args);

  ChildProcess() = default;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that was not waited for.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The read ends of the child's output pipes; the caller takes them over.
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Waits for the child to exit, without a time limit: its exit code, or
  // 128 + the signal number when a signal ended it. The error is the system
  // error's description.
  Result<int> wait();
  // Sends SIGKILL to the child's process group and reaps the child.
  void kill_and_reap();

 private:
  pid_t pid_ = -1;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// Both outputs of a child, read to their ends.
struct DrainedOutput {
  std::string out;
  std::string err;
};

// Reads `out_fd` and `err_fd` alongside each other until both end, so a
// child that fills one pipe never blocks on it while the other is read. When
// `cancel_fd` is a descriptor and becomes readable, reading stops with the
// error "cancelled". Other errors are the system error's description.
Result<DrainedOutput> drain_pipes(int out_fd, int err_fd, int cancel_fd = -1);

struct ChildResult {
  int status = 0;  // as ChildProcess::wait
  std::string out;
  std::string err;
};

// Starts the program, drains both outputs and waits for it.
Result<ChildResult> run_child(const std::string& program, const std::vector<std::string>& args);

}  // namespace tembic
