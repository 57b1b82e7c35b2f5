/*
 * Checks how environment variables become a worker count, a shard cap and a budget, and how
 * shard_layout splits a file list with such numbers. The thread and cap tests set the variable for
 * each case and then read the configuration anew. Zero, and text that is not a decimal number with
 * at most one leading plus, give the default.
 */
#include "ingest/pipeline/stream_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "scoped_env.h"

namespace tembic {
namespace {

constexpr uint64_t kMiB = 1048576;

TEST(StreamSettings, IndexThreadsTable) {
  uint64_t cpus = processor_count();
  // The upper bound is four times the real processor count, so "+8" gives 8 from two processors up
  // and 4 on one.
  struct Case {
    const char* value;
    uint64_t want;
  } cases[] = {{nullptr, cpus},
               {"0", cpus},
               {"-1", cpus},
               {"8a", cpus},
               {"", cpus},
               {"1234567890123456789012345", cpus},
               {"+8", std::min<uint64_t>(8, 4 * cpus)},
               {"++8", cpus},
               {"+", cpus},
               {"1", 1},
               {"100000", 4 * cpus}};
  for (const auto& c : cases) {
    ScopedEnv env("TEMBIC_INDEX_THREADS", c.value);
    EXPECT_EQ(read_stream_config().workers, c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(StreamSettings, ShardCapTable) {
  struct Case {
    const char* value;
    // Zero means the default of 64, while a small number such as 3 is raised to 16.
    uint64_t want;
  } cases[] = {{nullptr, 64}, {"abc", 64}, {"+32", 32}, {"16", 16}, {"3", 16}, {"0", 64}};
  for (const auto& c : cases) {
    ScopedEnv env("TEMBIC_SHARD_CAP", c.value);
    EXPECT_EQ(read_stream_config().shard_cap, c.want) << (c.value ? c.value : "(unset)");
  }
}

TEST(StreamSettings, ShardArithmetic) {
  struct Case {
    uint64_t n, workers, cap;
    bool serial;
    // Shards are the files divided by the width, rounded up: 17 / 16 gives 2, 1000 / 63 gives 16.
    // A serial layout has neither shards nor committers.
    uint64_t width, shards, committers;
  } cases[] = {
      {0, 8, 64, true, 16, 0, 0},         {10, 8, 64, true, 16, 0, 0},
      {16, 1, 64, true, 16, 0, 0},        {17, 1, 64, false, 16, 2, 1},
      {1000, 8, 64, false, 63, 16, 4},    {100000, 8, 64, false, 64, 1563, 4},
      {40, 16, 64, false, 16, 3, 3},
  };
  for (const auto& c : cases) {
    ShardLayout l = shard_layout(c.n, c.workers, c.cap);
    EXPECT_EQ(l.serial, c.serial) << c.n;
    EXPECT_EQ(l.width, c.width) << c.n;
    EXPECT_EQ(l.shards, c.shards) << c.n;
    EXPECT_EQ(l.committers, c.committers) << c.n;
  }
  ShardLayout l = shard_layout(1000, 8, 64);
  EXPECT_EQ(l.committer_of(945), 3u);  // shard 15 belongs to committer 3
  // A full shard 15 would end at 16 * 63 = 1008, so its end is cut to the file count.
  EXPECT_EQ(l.shard_end(15), 1000u);
  ShardLayout w16 = shard_layout(100, 6, 16);  // width 16, 7 shards, 3 committers
  EXPECT_EQ(w16.committers, 3u);
  // Shards go round the committers: file 47 is in shard 2, while file 48 opens shard 3, and 3 % 3
  // is 0.
  EXPECT_EQ(w16.committer_of(47), 2u);
  EXPECT_EQ(w16.committer_of(48), 0u);
}

TEST(StreamSettings, StreamBudgetSettingsAndProcessorDefault) {
  const uint64_t eight = 8 * 24 * kMiB;  // the default on eight processors
  struct Case {
    // The default is 24 MiB per processor, held between 64 and 768: three processors give 72, two
    // give 48 and so 64, and sixty-four give 1536 and so 768.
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
  // An explicit value makes the expected result independent of the machine's processors.
  ScopedEnv env("TEMBIC_STREAM_BUDGET_MB", "+512");
  EXPECT_EQ(read_stream_config().budget_bytes, 512 * kMiB);
}

}  // namespace
}  // namespace tembic
