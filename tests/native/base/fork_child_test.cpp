// A child of fork uses the pool and the process-wide objects again, whatever
// the parent's threads were doing at the fork, and ends with its own status;
// the pool's workers end before the leak check at exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/fork_child.h"
#include "base/parallel.h"
#include "builtin_test_rules.h"
#include "ingest/pipeline/extract_file.h"

namespace tembic {
namespace {

// Waits for `pid` at most `limit`; the exit code, 128 + a signal, or -1 after
// killing a child that was still running (a hang).
int wait_bounded(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Work of every shape the pool runs; the same answer on any thread count.
uint64_t pool_work(uint64_t n) {
  std::vector<uint64_t> v(n);
  par::parallel_for(uint64_t{0}, n, [&](uint64_t i) { v[i] = (i * 7919) % 1009; });
  par::parallel_sort(v.begin(), v.end(), [](uint64_t a, uint64_t b) { return a > b; });
  const uint64_t sum = par::parallel_reduce(
      tbb::blocked_range<uint64_t>(0, n), uint64_t{0},
      [&](const tbb::blocked_range<uint64_t>& r, uint64_t acc) {
        for (uint64_t i = r.begin(); i != r.end(); ++i) acc += v[i] * (i + 1);
        return acc;
      },
      [](uint64_t a, uint64_t b) { return a + b; });
  uint64_t left = 0, right = 0;
  par::parallel_invoke([&] { left = v.front(); }, [&] { right = v.back(); });
  std::atomic<uint64_t> grouped{0};
  {
    par::TaskGroup group;
    for (uint64_t k = 0; k < 4; ++k) group.run([&, k] { grouped += k; });
    group.wait();
  }
  return sum + left * 3 + right * 5 + grouped.load() + static_cast<uint64_t>(par::isolate([] { return 11; }));
}

struct Counter {
  std::mutex mu;
  int value = 0;
};

TEST(ForkFresh, AChildGetsItsOwnObjectWhateverTheParentHolds) {
  static ForkFresh<Counter> slot;
  Counter& parent = slot.get();
  parent.value = 41;
  EXPECT_EQ(&slot.get(), &parent);
  // A thread of the parent holds the lock across the fork.
  std::mutex go;
  go.lock();
  std::atomic<bool> holding{false};
  std::thread holder([&] {
    std::lock_guard lock(parent.mu);
    holding = true;
    std::lock_guard wait(go);
  });
  while (!holding) std::this_thread::yield();
  const pid_t pid = fork();
  if (pid == 0) {
    Counter* before = slot.find();
    Counter& fresh = slot.get();
    std::lock_guard lock(fresh.mu);  // the parent's holder is not here
    _exit(before == nullptr && &fresh != &parent && fresh.value == 0 && parent.value == 41 ? 0 : 1);
  }
  go.unlock();
  holder.join();
  EXPECT_EQ(wait_bounded(pid, std::chrono::seconds(60)), 0);
  EXPECT_EQ(&slot.get(), &parent);  // the parent keeps its object
  EXPECT_EQ(parent.value, 41);
}

// Children forked while another thread keeps the pool's workers busy run the
// same work on their own thread and end through exit() with their status;
// before, a child's exit could wait for ever on workers that only its parent
// had.
TEST(PoolAtFork, ChildrenForkedDuringPoolWorkAnswerAndExit) {
  const uint64_t expected = pool_work(20000);
  ASSERT_FALSE(par::serial());
  // The busy loop allocates nothing itself: the address sanitizer's
  // allocator takes no lock around fork, and a child forked while another
  // thread is inside malloc could wait on the copied lock.
  std::atomic<bool> stop{false};
  std::vector<uint64_t> scratch(5000);
  std::thread busy([&] {
    while (!stop) par::parallel_for(size_t{0}, scratch.size(), [&](size_t i) { scratch[i] = scratch[i] * 31 + i; });
  });
  constexpr int kChildren = 24;
  int answered = 0;
  for (int c = 0; c < kChildren; ++c) {
    std::this_thread::sleep_for(std::chrono::microseconds(200 * (c % 7)));
    const pid_t pid = fork();
    if (pid == 0) {
      const bool ok = par::serial() && par::max_concurrency() == 1 && pool_work(20000) == expected &&
                      par::finish_workers();
      std::exit(ok ? 3 : 4);  // exit handlers run, as when a program ends
    }
    ASSERT_GT(pid, 0);
    const int code = wait_bounded(pid, std::chrono::seconds(60));
    EXPECT_NE(code, -1) << "child " << c << " hung";
    if (code == 3) ++answered;
  }
  stop = true;
  busy.join();
  EXPECT_EQ(answered, kChildren);
  EXPECT_EQ(pool_work(20000), expected);  // the parent's pool goes on
}

// The child of the test below: fills the thread-local caches of the pool's
// workers through extraction, then ends through main, whose workers end
// before the leak check at exit.
TEST(PoolAtExit, ChildFillsWorkerCaches) {
  if (std::getenv("TEMBIC_POOL_EXIT_CHILD") == nullptr) GTEST_SKIP() << "run by PoolAtExit.WorkerCachesAreNoLeaks";
  const CompiledRules& rules = builtin_test_rules();
  std::vector<int> found(256);
  par::parallel_for(size_t{0}, found.size(), [&](size_t i) {
    const std::string text = "int f" + std::to_string(i) + "(int x) { return g(x) + h(x, " + std::to_string(i) +
                             "); }\nstruct s { int a; };\n";
    const auto product = extract_file(rules, "f" + std::to_string(i) + ".c", text);
    found[i] = product.has_value() ? 1 : 0;
  });
  EXPECT_EQ(std::accumulate(found.begin(), found.end(), 0), 256);
}

TEST(PoolAtExit, WorkerCachesAreNoLeaks) {
  char self[4096];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(len, 0);
  self[len] = '\0';
  const std::string command = std::string("env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX TEMBIC_POOL_EXIT_CHILD=1 '") + self +
                              "' --gtest_filter=PoolAtExit.ChildFillsWorkerCaches 2>&1";
  for (int run = 0; run < 4; ++run) {
    FILE* child = popen(command.c_str(), "r");
    ASSERT_NE(child, nullptr);
    std::string out;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, child)) > 0;) out.append(buf, n);
    const int status = pclose(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    EXPECT_EQ(out.find("LeakSanitizer"), std::string::npos) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace tembic
