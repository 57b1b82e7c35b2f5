/*
 * Covers the build driver's helpers: the stream budget, the sink that feeds the pack writer, the
 * check on that writer's end, and directory and path sets. The sink test runs in a fixed order:
 * fill the channel, block one more send, drain, then drop the receiver. Each stage relies on the
 * channel state the one before it left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/atomic_file.h"
#include "base/guarded_thread.h"
#include "base/safe_fs.h"
#include "index/build/driver_helpers.h"
#include "fs_fixture.h"
#include "scoped_env.h"
#include "watchdog.h"

namespace tembic {
namespace {

constexpr uint64_t kMiB = 1048576;

TEST(DriverHelpers, StreamBudgetSettingsAndProcessorDefault) {
  const uint64_t eight = 8 * 24 * kMiB;  // the default on eight processors
  // A setting counts only as plain digits with an optional plus, and not as zero; otherwise the
  // default applies as if unset. That is 24 MiB per processor, held between 64 and 768 MiB: 3 give
  // 72, 2 give 48 raised to 64, 64 give 1536 cut to 768.
  struct Case {
    std::optional<std::string_view> setting;
    uint64_t processors;
    uint64_t want;
  } cases[] = {
      {"512", 8, 512 * kMiB},
      {"+512", 8, 512 * kMiB},
      {"1", 8, kMiB},  // no lower bound on an explicit value
      {"0", 8, eight},
      {"-1", 8, eight},
      {"1 ", 8, eight},
      {"", 8, eight},
      {"+", 8, eight},
      {"0x10", 8, eight},
      {"18446744073709551616", 8, eight},  // above u64
      {"18446744073709551615", 8, UINT64_MAX},  // too many MiB for bytes: saturated
      {std::nullopt, 8, 201326592},
      {std::nullopt, 64, 768 * kMiB},
      {std::nullopt, 32, 768 * kMiB},
      {std::nullopt, 3, 72 * kMiB},
      {std::nullopt, 2, 64 * kMiB},
      {std::nullopt, 1, 64 * kMiB},
      {std::nullopt, 0, 64 * kMiB},
  };
  for (const Case& c : cases)
    EXPECT_EQ(stream_budget_for(c.setting, c.processors), c.want)
        << (c.setting ? std::string(*c.setting) : "<unset>") << " on " << c.processors;
  ScopedEnv env("TEMBIC_STREAM_BUDGET_MB", "+512");
  EXPECT_EQ(stream_budget_bytes(), 512 * kMiB);
}

TEST(DriverHelpers, PackSinkBlocksOnAFullChannelAndFailsOnceTheWriterIsGone) {
  Watchdog dog("pack sink");
  auto [tx, rx] = make_channel<PackMessage>(1024);
  PackSink sink = pack_sink(tx);
  // Fills the channel exactly to its capacity, so the next send has to wait.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(sink("p" + std::to_string(i), {uint8_t(i)}));
  std::atomic<bool> returned{false};
  std::thread blocked([&] {
    EXPECT_TRUE(sink("", {}));  // empty path and record are sent like any other
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());  // still waiting for room
  // Taking one message frees the slot the blocked thread needs; joining it before this would hang.
  auto first = rx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "p0");
  blocked.join();
  EXPECT_TRUE(returned.load());
  // Removes p1 to p1023, which leaves the late message as the last one.
  for (int i = 1; i < 1024; ++i) ASSERT_TRUE(rx.recv());
  auto last = rx.recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->path, "");
  EXPECT_TRUE(last->product.empty());

  // With the receiver gone, each further send must fail at once instead of waiting for room.
  rx.reset();
  for (int i = 0; i < 3; ++i) {
    auto st = sink("q", {1, 2, 3});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "pack sink closed");
  }
}

TEST(DriverHelpers, PackWriterJoinCheck) {
  EXPECT_TRUE(expect_pack_writer_joined(Unit{}));
  // The exception must come back through join as an error that keeps its text; in a bare
  // std::thread it would end the process.
  GuardedThread dies("pack writer", [] { throw std::runtime_error("disk gone"); });
  auto st = expect_pack_writer_joined(dies.join());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("pack writer panicked", 0), 0u) << st.error().message;
  EXPECT_NE(st.error().message.find("disk gone"), std::string::npos);
}

TEST(DriverHelpers, DirectoryNamesAndPathSets) {
  const std::string dir = make_temp_dir();
  // A missing directory reads as an empty set, not as an error.
  EXPECT_TRUE(dir_file_names(path_join(dir, "missing")).empty());
  ASSERT_TRUE(write_file_atomic(path_join(dir, "a"), std::string_view("x")));
  ASSERT_TRUE(make_dirs(path_join(dir, "sub")));
  EXPECT_EQ(dir_file_names(dir), (std::set<std::string>{"a", "sub"}));
  ASSERT_TRUE(remove_tree_no_follow(dir));

  const std::vector<std::string> first = {"x", "y"}, second = {"z", "x"};
  const std::vector<CochangePair> pairs = {{"y", "w", 10}, {"v", "w", 20}};
  // The set holds string views, so the lists and pairs must outlive it.
  auto set = collect_path_set(&first, pairs, &second);
  EXPECT_EQ(set, (std::unordered_set<std::string_view>{"x", "y", "z", "w", "v"}));
  EXPECT_EQ(collect_path_set(nullptr, {}, nullptr).size(), 0u);
  EXPECT_EQ(collect_path_set(nullptr, pairs, nullptr).size(), 3u);
}

}  // namespace
}  // namespace tembic
