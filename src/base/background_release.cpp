#include "base/background_release.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/guarded_thread.h"

namespace tembic {

namespace {

// The queue and its thread are never destroyed: a drop may still be running
// when the process exits, and no static destructor may pull the queue from
// under it.
class ReleaseQueue {
 public:
  ReleaseQueue() {
    GuardedThread thread("release", [this] { serve(); });
    thread.detach();
  }

  void post(std::function<void()> drop) {
    {
      std::lock_guard lock(mu_);
      pending_.push_back(std::move(drop));
      ++posted_;
    }
    wake_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mu_);
    const uint64_t target = posted_;
    done_.wait(lock, [&] { return finished_ >= target; });
  }

 private:
  void serve() {
    for (;;) {
      std::function<void()> drop;
      {
        std::unique_lock lock(mu_);
        wake_.wait(lock, [&] { return !pending_.empty(); });
        drop = std::move(pending_.front());
        pending_.pop_front();
      }
      drop();
      drop = nullptr;  // the objects go before the drop counts as done
      {
        std::lock_guard lock(mu_);
        ++finished_;
      }
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_, done_;
  std::deque<std::function<void()>> pending_;
  uint64_t posted_ = 0, finished_ = 0;
};

ReleaseQueue& release_queue() {
  static ReleaseQueue* queue = new ReleaseQueue();
  return *queue;
}

}  // namespace

void run_on_release_thread(std::function<void()> drop) { release_queue().post(std::move(drop)); }

void wait_for_background_release() { release_queue().wait(); }

}  // namespace tembic
