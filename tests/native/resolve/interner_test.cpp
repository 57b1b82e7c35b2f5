/*
 * Exercises a table that gives byte strings 32-bit ids and turns ids back into text. The low six
 * bits of a text's hash choose one of 64 shards; the id holds that shard above bit 26 and a
 * position counted from 1 below it. Zero is thus left free to mean that a text is not present.
 * Inserting, finding and reading back are tested on one thread first, then with many threads
 * sharing one interner.
 */
#include "resolve/interner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace tembic {
namespace {

TEST(ShardedInterner, EqualTextsShareAnIdAndDifferentTextsDoNot) {
  ShardedInterner in;
  auto a = in.intern_name("alpha");
  auto b = in.intern_name("alpha");
  auto c = in.intern_name("alphb");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(*a, *b);
  EXPECT_NE(*a, *c);
  EXPECT_NE(*a, 0u);
}

TEST(ShardedInterner, FindNeverInsertsAndAgreesWithIntern) {
  ShardedInterner in;
  const std::string text = "never-seen";
  // Computes the shard in advance, so the test can look at the very shard the text would enter and
  // see that a lookup leaves it empty.
  const uint32_t shard = static_cast<uint32_t>(intern_hash(text) & 63);
  EXPECT_EQ(in.intern_find(text), 0u);
  EXPECT_EQ(in.shard_size(shard), 0u);
  auto id = in.intern_name(text);
  ASSERT_TRUE(id);
  EXPECT_EQ(in.intern_find(text), *id);
  EXPECT_EQ(in.shard_size(shard), 1u);
}

TEST(ShardedInterner, TextsRoundTripByteForByte) {
  ShardedInterner in;
  // Lengths 255 and 256 lie on either side of what one byte can hold, and the text with an
  // embedded zero byte would be cut short if it were treated as a C string.
  const std::vector<std::string> texts = {
      "", std::string("a\0b", 3), "x", std::string(255, 'q'), std::string(256, 'r'), std::string(100000, 's'),
      "\xff\xfe not utf8"};
  std::vector<InternId> ids;
  for (const auto& t : texts) {
    auto id = in.intern_name(t);
    ASSERT_TRUE(id);
    EXPECT_NE(*id, 0u);
    ids.push_back(*id);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    auto back = in.intern_text(ids[i]);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(*back), texts[i]);
    EXPECT_EQ(in.intern_find(texts[i]), ids[i]);
  }
}

TEST(ShardedInterner, ManyTextsKeepDistinctStableIds) {
  ShardedInterner in;
  std::vector<InternId> ids;
  for (int i = 0; i < 200000; ++i) ids.push_back(*in.intern_name("name_" + std::to_string(i)));
  for (int i = 0; i < 200000; i += 997) {
    // These ids were handed out while the table was still growing, so this also shows that later
    // inserts do not move or renumber earlier texts.
    EXPECT_EQ(in.intern_find("name_" + std::to_string(i)), ids[i]);
    EXPECT_EQ(*in.intern_text(ids[i]), "name_" + std::to_string(i));
  }
  // The low 6 bits of the shard hash spread similar names evenly.
  for (uint32_t shard = 0; shard < 64; ++shard) {
    // The mean is 200000 / 64 = 3125 texts a shard. Integer division makes the bounds 2187 and
    // 4062, both exclusive.
    EXPECT_GT(in.shard_size(shard), 200000u / 64 * 7 / 10) << shard;
    EXPECT_LT(in.shard_size(shard), 200000u / 64 * 13 / 10) << shard;
  }
  std::vector<InternId> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

TEST(ShardedInterner, ShardHashMixesEveryPartOfLongTexts) {
  // Long texts differing only at the front, the middle or the end still spread.
  for (size_t at : {size_t{0}, size_t{150}, size_t{299}, size_t{1000}}) {
    std::vector<bool> used(64, false);
    for (int i = 0; i < 640; ++i) {
      std::string t(1001, 'x');
      t[at] = static_cast<char>(i & 0xFF);
      // 640 variants need more than one byte, so the high part of i goes into a neighbour: the
      // byte before, or byte 1 when the position is 0. For i = 639 the two bytes are 0x7F and 2.
      t[at == 0 ? 1 : at - 1] = static_cast<char>(i >> 8);
      used[intern_hash(t) & 63] = true;
    }
    EXPECT_GT(std::count(used.begin(), used.end(), true), 50) << at;
  }
}

TEST(ShardedInterner, IdCarriesShardAndLocalIndex) {
  ShardedInterner in;
  std::string first_of_5;
  for (int i = 0; first_of_5.empty(); ++i) {
    std::string t = "t" + std::to_string(i);
    if ((intern_hash(t) & 63) == 5) first_of_5 = t;
  }
  // The first text of a shard gets position 1, so the id is 5 * 2^26 + 1 = 335544321.
  EXPECT_EQ(*in.intern_name(first_of_5), (5u << 26) + 1);
  // The shard choice has fixed seeds: another interner puts it in shard 5 too.
  ShardedInterner other;
  EXPECT_EQ(intern_shard_of(*other.intern_name(first_of_5)), 5u);
}

TEST(ShardedInterner, ConcurrentInterningOfOneNewTextGivesOneId) {
  for (int round = 0; round < 20; ++round) {
    ShardedInterner in;
    const std::string text = "contended-" + std::to_string(round);
    std::vector<InternId> got(16, 0);
    // The latch releases the threads together, so that they compete to insert the same text. Each
    // one writes only its own slot of the result vector, which needs no lock.
    std::latch start(16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = *in.intern_name(text);
      });
    }
    for (auto& th : threads) th.join();
    for (auto id : got) EXPECT_EQ(id, got[0]);
    // One entry in the shard shows that the threads that lost the race left no duplicate behind.
    EXPECT_EQ(in.shard_size(intern_shard_of(got[0])), 1u);
  }
}

TEST(ShardedInterner, ReadersAndWritersOnManyThreadsAgree) {
  ShardedInterner in;
  std::vector<std::vector<InternId>> got(8);
  std::latch start(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < 4000; ++i) {
        // Even threads share their texts with the others; odd ones add their own.
        std::string text = (t % 2 == 0 ? "shared" : "own" + std::to_string(t)) + "/" + std::to_string(i);
        InternId id = *in.intern_name(text);
        got[t].push_back(id);
        EXPECT_EQ(*in.intern_text(id), text);
        if (i > 0) {
          EXPECT_NE(in.intern_find(text), 0u);
          // Index i / 2 was filled in an earlier round, so this reads an older id while other
          // threads insert.
          EXPECT_FALSE(in.intern_text(got[t][i / 2]).value().empty());
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 2; t < 8; t += 2) EXPECT_EQ(got[t], got[0]);
  uint64_t total = 0;
  for (uint32_t s = 0; s < 64; ++s) total += in.shard_size(s);
  // The four even threads add the same 4000 texts between them and the four odd threads add 4000
  // each, so five sets remain.
  EXPECT_EQ(total, 4000u * 5);
}

TEST(ShardedInterner, TextOfAnIdItDidNotIssueIsAnInternalError) {
  ShardedInterner in;
  auto id = *in.intern_name("one");
  EXPECT_FALSE(in.intern_text(0));
  EXPECT_FALSE(in.intern_text(id + 1));
  // Tries position 1 in the next shard, which is still empty; the modulo takes shard 63 round to
  // 0.
  EXPECT_FALSE(in.intern_text(((intern_shard_of(id) + 1) % 64 << 26) + 1));
}

}  // namespace
}  // namespace tembic
