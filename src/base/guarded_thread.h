// A std::thread that never lets an exception escape: the body's failure is
// caught at the thread's top and reported by join() as "<name> panicked: <what>".
// Destroying a joinable GuardedThread joins it first, so no thread is ever
// destroyed joinable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/result.h"

namespace tembic {

class GuardedThread {
 public:
  GuardedThread() = default;
  // Starts `body` on a new thread named `name` (the OS name is cut to 15 bytes).
  GuardedThread(std::string name, std::function<void()> body);
  GuardedThread(GuardedThread&&) noexcept = default;
  GuardedThread& operator=(GuardedThread&& other) noexcept;
  GuardedThread(const GuardedThread&) = delete;
  GuardedThread& operator=(const GuardedThread&) = delete;
  ~GuardedThread();

  bool joinable() const { return thread_.joinable(); }
  // Waits for the body; an error when it threw ("<name> panicked: <what>").
  Status<> join();
  // Lets the body run on without a joiner; its outcome is dropped. The body
  // must own everything it uses.
  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  struct Outcome {
    bool panicked = false;
    std::string what;
  };
  std::string name_;
  std::shared_ptr<Outcome> outcome_;
  std::thread thread_;
};

// Names the calling thread (cut to the 15 bytes the OS keeps).
void set_current_thread_name(const std::string& name);

}  // namespace tembic
