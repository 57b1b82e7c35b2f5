#include "base/background_release.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/fork_child.h"
#include "base/guarded_thread.h"

namespace tembic {

namespace {

// The queue and its thread are never destroyed: a drop may still be running
// when the process exits, and no static destructor may pull the queue from
// under it. The thread starts with the first drop.
class ReleaseQueue {
 public:
  void post(std::function<void()> drop) {
    {
      std::lock_guard lock(mu_);
      if (!serving_) {
        GuardedThread thread("release", [this] { serve(); });
        thread.detach();
        serving_ = true;
      }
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
  bool serving_ = false;
};

// A child of fork has its own queue: the parent's thread is not there to
// serve the copied one, whose lock it may have held.
ForkFresh<ReleaseQueue> g_queue;

ReleaseQueue& release_queue() { return g_queue.get(); }

}  // namespace

void run_on_release_thread(std::function<void()> drop) { release_queue().post(std::move(drop)); }

void wait_for_background_release() { release_queue().wait(); }

}  // namespace tembic
