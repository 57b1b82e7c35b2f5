#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "base/guarded_thread.h"
#include "base/safe_fs.h"
#include "index/build_common/stages/pack_writer_handle.h"
#include "fs_fixture.h"
#include "live_threads.h"
#include "watchdog.h"

namespace tembic {
namespace {

TEST(PackWriterHandle, PackSinkBlocksOnAFullChannelAndFailsOnceTheWriterIsGone) {
  Watchdog dog("pack sink");
  auto [tx, rx] = make_channel<PackMessage>(1024);
  PackSink sink = pack_sink(tx);
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(sink("p" + std::to_string(i), {uint8_t(i)}));
  std::atomic<bool> returned{false};
  std::thread blocked([&] {
    EXPECT_TRUE(sink("", {}));  // empty path and record are sent like any other
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());  // still waiting for room
  auto first = rx.recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, "p0");
  blocked.join();
  EXPECT_TRUE(returned.load());
  for (int i = 1; i < 1024; ++i) ASSERT_TRUE(rx.recv());
  auto last = rx.recv();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->path, "");
  EXPECT_TRUE(last->product.empty());

  rx.reset();
  for (int i = 0; i < 3; ++i) {
    auto st = sink("q", {1, 2, 3});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "pack sink closed");
  }
}

TEST(PackWriterHandle, PackWriterJoinCheck) {
  EXPECT_TRUE(expect_pack_writer_joined(Unit{}));
  GuardedThread dies("pack writer", [] { throw std::runtime_error("disk gone"); });
  auto st = expect_pack_writer_joined(dies.join());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("pack writer panicked", 0), 0u) << st.error().message;
  EXPECT_NE(st.error().message.find("disk gone"), std::string::npos);
}

TEST(PackWriterHandle, FinishGivesThePackOrTheWritersOwnError) {
  Watchdog dog("pack writer finish");
  TempTree staging;
  auto ok = PackWriterHandle::start(make_pack_writer_link(staging.root(), nullptr, std::nullopt, false), {"a.c"});
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_TRUE(pack_sink(ok->sender())("a.c", {1, 2, 3}));
  EXPECT_TRUE(ok->finish());
  EXPECT_EQ(entry_type(staging / "products.pack"), EntryType::Regular);

  // A staging directory gone: the spool cannot be made. The error is the
  // writer's own, and a sender still held elsewhere neither blocks the
  // finish nor reaches the writer afterwards.
  auto bad = PackWriterHandle::start(make_pack_writer_link(staging / "missing", nullptr, std::nullopt, false), {});
  ASSERT_TRUE(bad) << bad.error().message;
  const Sender<PackMessage> held = bad->sender();
  auto st = bad->finish();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("missing"), std::string::npos) << st.error().message;
  EXPECT_NE(st.error().message.rfind("pack writer panicked", 0), 0u) << st.error().message;
  auto sent = pack_sink(held)("late.c", {4});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "pack sink closed");
}

// Dropped without a finish, with records still queued and a sender held
// elsewhere: the handle closes the input and waits for its writer.
TEST(PackWriterHandle, DroppingTheHandleEndsItsWriter) {
  Watchdog dog("pack writer drop");
  const size_t pool = started_pool_named("pack writer");
  TempTree staging;
  std::optional<Sender<PackMessage>> held;
  {
    auto h = PackWriterHandle::start(make_pack_writer_link(staging.root(), nullptr, std::nullopt, false), {});
    ASSERT_TRUE(h) << h.error().message;
    held = h->sender();
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pack_sink(*held)("f" + std::to_string(i) + ".c", {uint8_t(i)}));
  }
  EXPECT_EQ(live_threads_named("pack writer"), pool);
  auto sent = pack_sink(*held)("late.c", {1});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "pack sink closed");
}

}  // namespace
}  // namespace tembic
