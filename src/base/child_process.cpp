/*
 * Starts outside programs with posix_spawn and collects what they print. run_child shows the whole
 * path: spawn resolves the program and sets up two pipes, drain_pipes polls the read ends until
 * both reach end of file, and wait turns the exit status into a number. Apart from a cancelled
 * drain, failures come back as system error text. A pid_ of -1 marks a ChildProcess with nothing
 * left to wait for or kill, and wait, kill_and_reap and the move operations all keep to that.
 */
#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tembic {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor it is meant to keep.
  if (this != &other) {
    reset();
    fd_ = other.release();
  }
  return *this;
}

// Setting fd_ to -1 makes a second reset, or the destructor after it, do nothing. Closing the same
// number twice could hit a descriptor opened in between.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string system_error_text(int err) {
  char buf[256];
  // The GNU variant returns the text, which may or may not live in `buf`.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// Walks PATH from left to right, cutting one entry off `dirs` per round. With PATH "bin:/usr/bin"
// the entry "bin" is skipped and only "/usr/bin/" plus the name is tried. An unset PATH behaves
// like an empty one.
Result<std::string> find_program_on_path(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos) return fail_msg(system_error_text(ENOENT));
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    // On the last entry `colon` is npos, so substr takes all that remains and the entry is still
    // tried before the loop ends.
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      struct stat st;
      // The regular-file test is needed because a directory with search permission also passes
      // access with X_OK.
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return fail_msg(system_error_text(ENOENT));
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), stdout_(std::move(other.stdout_)), stderr_(std::move(other.stderr_)) {
  // Only one object may hold the pid; otherwise the moved-from destructor would kill the child.
  other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // A child still held here is killed and reaped before its pid is overwritten, as nothing could
    // reap it afterwards.
    kill_and_reap();
    pid_ = other.pid_;
    other.pid_ = -1;
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill_and_reap(); }

namespace {

// The flags record which init calls succeeded, so that an early return from spawn destroys just
// those objects.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const std::string& program, const std::vector<std::string>& args) {
  auto found = find_program_on_path(program);
  if (!found) return fail(std::move(found.error()));

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail_msg(system_error_text(errno));
  // Each pipe end gets an owner at once, so every later error return closes it.
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail_msg(system_error_text(errno));
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  SpawnSetup setup;
  // The posix_spawn functions return the error number instead of setting errno, hence `rc` in the
  // messages.
  int rc = posix_spawn_file_actions_init(&setup.actions);
  if (rc != 0) return fail_msg(system_error_text(rc));
  setup.actions_ok = true;
  rc = posix_spawnattr_init(&setup.attr);
  if (rc != 0) return fail_msg(system_error_text(rc));
  setup.attr_ok = true;

  // dup2 onto 1 and 2 clears close-on-exec there; every other pipe end closes at exec.
  if ((rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2)) != 0)
    return fail_msg(system_error_text(rc));

  // Own process group (so a kill reaches what the child starts), an empty
  // signal mask and default SIGPIPE even when the host process ignores it.
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if ((rc = posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                      POSIX_SPAWN_SETSIGDEF)) != 0 ||
      (rc = posix_spawnattr_setpgroup(&setup.attr, 0)) != 0 ||
      (rc = posix_spawnattr_setsigmask(&setup.attr, &empty_mask)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults)) != 0)
    return fail_msg(system_error_text(rc));

  // argv points into these strings, so argv_store must stay unchanged and alive until posix_spawn
  // returns.
  std::vector<std::string> argv_store;
  argv_store.reserve(args.size() + 1);
  argv_store.push_back(program);
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  argv.reserve(argv_store.size() + 1);
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawn(&pid, found->c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return fail_msg(system_error_text(rc));

  // The write ends stay in spawn's locals and close on return. If the parent kept them open, the
  // pipes would never reach end of file and drain_pipes would not finish.
  ChildProcess child;
  child.pid_ = pid;
  child.stdout_ = std::move(out_read);
  child.stderr_ = std::move(err_read);
  return child;
}

// pid_ is cleared on success and on failure alike, so the destructor can't signal a number the
// system may have given to another process. A second call therefore fails with ECHILD's text.
Result<int> ChildProcess::wait() {
  if (pid_ < 0) return fail_msg(system_error_text(ECHILD));
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got < 0) {
    int err = errno;
    pid_ = -1;
    return fail_msg(system_error_text(err));
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void ChildProcess::kill_and_reap() {
  stdout_.reset();
  stderr_.reset();
  if (pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  // A signal can interrupt waitpid before the child is collected, so the call is repeated;
  // stopping there would leave a zombie.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Result<DrainedOutput> drain_pipes(int out_fd, int err_fd, int cancel_fd) {
  DrainedOutput drained;
  bool out_open = out_fd >= 0;
  bool err_open = err_fd >= 0;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    // Positions in `fds` shift as streams end, so they are worked out anew each round; -1 means
    // not polled. With only err_fd and cancel_fd left, they take slots 0 and 1.
    int out_slot = -1, err_slot = -1, cancel_slot = -1;
    if (out_open) {
      out_slot = n;
      fds[n++] = pollfd{out_fd, POLLIN, 0};
    }
    if (err_open) {
      err_slot = n;
      fds[n++] = pollfd{err_fd, POLLIN, 0};
    }
    if (cancel_fd >= 0) {
      cancel_slot = n;
      fds[n++] = pollfd{cancel_fd, POLLIN, 0};
    }
    int ready = ::poll(fds, static_cast<nfds_t>(n), -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return fail_msg(system_error_text(errno));
    }
    // Cancelling is checked before reading, so it wins even when output is ready, and what was
    // gathered so far is dropped.
    if (cancel_slot >= 0 && fds[cancel_slot].revents != 0) return fail_msg("cancelled");
    auto read_one = [&](int slot, int fd, bool& open, std::string& into) -> Status<> {
      // Any event leads to a read, not just POLLIN: a closed write end may report POLLHUP alone,
      // and only the read returning 0 marks the stream as ended.
      if (slot < 0 || fds[slot].revents == 0) return Unit{};
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0) {
        // The stream stays open and the next poll round tries again.
        if (errno == EINTR || errno == EAGAIN) return Unit{};
        return fail_msg(system_error_text(errno));
      }
      if (got == 0)
        open = false;
      else
        into.append(buf, static_cast<size_t>(got));
      return Unit{};
    };
    if (auto st = read_one(out_slot, out_fd, out_open, drained.out); !st) return fail(std::move(st.error()));
    if (auto st = read_one(err_slot, err_fd, err_open, drained.err); !st) return fail(std::move(st.error()));
  }
  return drained;
}

Result<ChildResult> run_child(const std::string& program, const std::vector<std::string>& args) {
  auto spawned = ChildProcess::spawn(program, args);
  if (!spawned) return fail(std::move(spawned.error()));
  ChildProcess child = std::move(spawned.value());
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  // Draining must come before wait, since a child blocked on a full pipe would never exit.
  auto drained = drain_pipes(out.get(), err.get());
  if (!drained) return fail(std::move(drained.error()));  // the child is killed and reaped
  auto status = child.wait();
  if (!status) return fail(std::move(status.error()));
  return ChildResult{*status, std::move(drained->out), std::move(drained->err)};
}

}  // namespace tembic
