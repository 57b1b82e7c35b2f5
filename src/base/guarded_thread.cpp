/*
 * Runs a body on a named thread, records an escaping exception in a shared Outcome and turns it
 * into an error at join().
 */
#include "base/guarded_thread.h"

#include <pthread.h>

#include <exception>

namespace tembic {

void set_current_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

GuardedThread::GuardedThread(std::string name, std::function<void()> body)
    : name_(std::move(name)), outcome_(std::make_shared<Outcome>()) {
  // The lambda shares ownership of the outcome, so it outlives a move or detach of the
  // GuardedThread.
  thread_ = std::thread([outcome = outcome_, name = name_, body = std::move(body)]() noexcept {
    set_current_thread_name(name);
    try {
      body();
    } catch (const std::exception& e) {
      outcome->panicked = true;
      outcome->what = e.what();
    } catch (...) {
      outcome->panicked = true;
      outcome->what = "unknown exception";
    }
  });
}

GuardedThread& GuardedThread::operator=(GuardedThread&& other) noexcept {
  if (this != &other) {
    // Move-assigning onto a joinable std::thread terminates the process, so the old body is waited
    // for and its failure dropped.
    if (thread_.joinable()) (void)join();
    name_ = std::move(other.name_);
    outcome_ = std::move(other.outcome_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

GuardedThread::~GuardedThread() {
  if (thread_.joinable()) (void)join();
}

Status<> GuardedThread::join() {
  if (!thread_.joinable()) return Unit{};
  thread_.join();
  // Joining first makes the body's writes to the outcome visible here without a lock.
  if (outcome_ && outcome_->panicked) return fail_msg(name_ + " panicked: " + outcome_->what);
  return Unit{};
}

}  // namespace tembic
