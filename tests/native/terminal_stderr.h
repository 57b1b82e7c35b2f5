// Points standard error at a fresh pseudo-terminal for one scope, so code
// that draws only on a terminal draws, and hands back the bytes it wrote.
// Standard error is put back at the scope's end (or at `take`).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace tembic {

class TerminalStderr {
 public:
  TerminalStderr() {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) return;
    const char* name = ::ptsname(master_);
    if (name == nullptr) return;
    slave_ = ::open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;
    termios raw{};
    if (::tcgetattr(slave_, &raw) == 0) {
      ::cfmakeraw(&raw);
      ::tcsetattr(slave_, TCSANOW, &raw);
    }
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(slave_, STDERR_FILENO);
  }
  ~TerminalStderr() {
    restore();
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }
  TerminalStderr(const TerminalStderr&) = delete;
  TerminalStderr& operator=(const TerminalStderr&) = delete;

  // Whether standard error is the terminal now.
  bool ready() const { return saved_ >= 0; }
  // Puts standard error back and gives what was written to the terminal:
  // everything that arrives until a second passes with nothing more (the
  // terminal hands written bytes on asynchronously).
  std::string take() {
    restore();
    std::string out;
    char buf[4096];
    pollfd p{master_, POLLIN, 0};
    while (master_ >= 0 && ::poll(&p, 1, 1000) == 1 && (p.revents & POLLIN) != 0) {
      const ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

}  // namespace tembic
