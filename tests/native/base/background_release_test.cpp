// Objects handed to the release thread: destroyed there, in the order they
// were handed over, each exactly once.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/background_release.h"

namespace tembic {
namespace {

struct Log {
  std::mutex mu;
  std::vector<std::pair<int, std::thread::id>> dropped;
};

// Records its destruction (a moved-from probe records nothing).
struct Probe {
  Log* log;
  int id;
  Probe(Log* l, int i) : log(l), id(i) {}
  Probe(Probe&& o) noexcept : log(std::exchange(o.log, nullptr)), id(o.id) {}
  Probe(const Probe&) = delete;
  ~Probe() {
    if (!log) return;
    std::lock_guard lock(log->mu);
    log->dropped.emplace_back(id, std::this_thread::get_id());
  }
};

TEST(BackgroundRelease, ObjectsAreDroppedOnTheReleaseThreadInOrder) {
  Log log;
  std::optional<Probe> held(std::in_place, &log, 1);
  release_in_background(std::move(held), Probe(&log, 2));
  release_in_background(Probe(&log, 3), std::string("kept text"), std::vector<int>(1000, 7));
  wait_for_background_release();
  std::lock_guard lock(log.mu);
  ASSERT_EQ(log.dropped.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(log.dropped[i].first, static_cast<int>(i) + 1);
    EXPECT_NE(log.dropped[i].second, std::this_thread::get_id());
    EXPECT_EQ(log.dropped[i].second, log.dropped[0].second);
  }
}

}  // namespace
}  // namespace tembic
