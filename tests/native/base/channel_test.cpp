/*
 * Exercises channels and the select that waits on several of them, mainly at the points where a
 * value is handed over or a side goes away. A channel ends either when the last handle of one side
 * is dropped or by an explicit close, and values already queued can still be received afterwards.
 * Threads therefore get their own copies of the handles, and the tests drop the originals where
 * the end of the channel depends on it. Tests that could hang on a missed wake-up hold a Watchdog.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "watchdog.h"

namespace tembic {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedCapacityOrderAndDrainAfterSendersLeave) {
  auto [tx, rx] = bounded<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::Ok);
  EXPECT_EQ(tx.try_send(2), SendStatus::Ok);
  // A refused value is not queued: the length stays 2 and the value 3 never comes out below.
  EXPECT_EQ(tx.try_send(3), SendStatus::Full);
  EXPECT_EQ(rx.len(), 2u);
  // Drops the only sender. The two queued values are still delivered, and only then does the
  // channel report its end: nullopt from recv, Disconnected rather than Empty from try_recv.
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  std::optional<int> v;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::Disconnected);
}

TEST(Channel, SendFailsWithoutReceivers) {
  auto [tx, rx] = unbounded<std::unique_ptr<int>>();
  // Nothing is received meanwhile, so a send that waited for room would hang here. The unique_ptr
  // shows that values which can only be moved are carried.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(tx.send(std::make_unique<int>(i)), SendStatus::Ok);
  rx.reset();
  EXPECT_EQ(tx.send(std::make_unique<int>(0)), SendStatus::Disconnected);
  std::optional<int> v;
  // The counterpart: tx2 is unused but alive, so the channel is Empty and not Disconnected.
  auto [tx2, rx2] = bounded<int>(1);
  EXPECT_EQ(rx2.try_recv(v), RecvStatus::Empty);
}

TEST(Channel, RendezvousHandsOverOnlyToAWaitingReceiver) {
  Watchdog dog("rendezvous");
  auto [tx, rx] = bounded<int>(0);
  EXPECT_EQ(tx.try_send(1), SendStatus::Full);  // nobody waits
  std::atomic<bool> sent{false};
  // The capture copies the sender for the thread, while sent is shared by reference.
  std::thread producer([&, tx = tx] {
    EXPECT_EQ(tx.send(7), SendStatus::Ok);
    sent = true;
  });
  // Receiving 7 also shows that the 1 refused above was not kept.
  EXPECT_EQ(rx.recv(), 7);
  // The producer sets sent after its send returns, which may be later than the return of recv
  // here. Joining first makes the check below sound.
  producer.join();
  EXPECT_TRUE(sent);
  // A blocked rendezvous send fails when the receivers leave.
  std::thread lonely([tx = tx] { EXPECT_EQ(tx.send(8), SendStatus::Disconnected); });
  // Gives the thread time to block inside send. Should it be late, send finds no receiver and
  // returns the same status, so the sleep decides which path is tried and not whether the test
  // passes.
  std::this_thread::sleep_for(10ms);
  rx.reset();
  lonely.join();
}

TEST(Channel, ManyProducersManyConsumersLoseNothing) {
  Watchdog dog("mpmc");
  // Capacity 0 hands values over directly, 1 makes senders and receivers alternate closely, 64
  // leaves some slack, and the largest size_t never fills.
  for (size_t cap : {size_t{0}, size_t{1}, size_t{64}, std::numeric_limits<size_t>::max()}) {
    auto [tx, rx] = make_channel<uint64_t>(cap);
    std::atomic<uint64_t> sum{0}, count{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < 3; ++c) {
      threads.emplace_back([&, rx = rx] {
        while (auto v = rx.recv()) {
          sum += *v;
          ++count;
        }
      });
    }
    for (uint64_t p = 0; p < 4; ++p) {
      threads.emplace_back([p, tx = tx] {
        for (uint64_t i = 0; i < 500; ++i) EXPECT_EQ(tx.send(p * 1000 + i), SendStatus::Ok);
      });
    }
    // The consumers loop until recv returns nullopt, which needs all senders gone. Were this
    // original kept, they would wait forever once the producers finish, and the joins below with
    // them.
    tx.reset();
    rx.reset();
    for (auto& t : threads) t.join();
    EXPECT_EQ(count.load(), 2000u) << cap;
    // The values are 0 to 499, 1000 to 1499 and so on, 3499000 in total. The count of 4 × 500
    // alone would miss a value lost while another arrived twice; the sum tells them apart.
    uint64_t want = 0;
    for (uint64_t p = 0; p < 4; ++p) {
      for (uint64_t i = 0; i < 500; ++i) want += p * 1000 + i;
    }
    EXPECT_EQ(sum.load(), want) << cap;
  }
}

TEST(Channel, CloseWakesEveryBlockedSenderAndReceiver) {
  Watchdog dog("close wakes waiters");
  // The one slot is filled by the 0 below, so the four sends of 1 have to block.
  auto [full_tx, full_rx] = bounded<int>(1);
  ASSERT_EQ(full_tx.send(0), SendStatus::Ok);
  auto [empty_tx, empty_rx] = bounded<int>(4);
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, tx = full_tx] {
      EXPECT_EQ(tx.send(1), SendStatus::Disconnected);
      ++woken;
    });
    waiters.emplace_back([&, rx = empty_rx] {
      EXPECT_EQ(rx.recv(), std::nullopt);
      ++woken;
    });
  }
  std::this_thread::sleep_for(20ms);
  // One channel is closed from the receiving side and the other from the sending side. The handles
  // stay alive, so the waiters are released by the close and not by a dropped last handle.
  full_rx.close();
  empty_tx.close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);
  // Queued values stay receivable after a close; sends fail.
  EXPECT_EQ(full_rx.recv(), 0);
  // None of the four refused values got into the queue behind the 0.
  EXPECT_EQ(full_rx.recv(), std::nullopt);
}

TEST(Channel, LastSenderLeavingWakesEveryReceiver) {
  Watchdog dog("disconnect wakes receivers");
  auto [tx, rx] = bounded<int>(4);
  std::vector<std::thread> waiters;
  // Each thread owns a copy of the receiver and none holds a sender, so tx is the only sender and
  // its reset alone must release all five.
  for (int i = 0; i < 5; ++i) waiters.emplace_back([rx = rx] { EXPECT_EQ(rx.recv(), std::nullopt); });
  std::this_thread::sleep_for(10ms);
  tx.reset();
  for (auto& t : waiters) t.join();
}

TEST(Channel, RecvUntilTimesOut) {
  auto [tx, rx] = bounded<int>(1);
  std::optional<int> v;
  // The sender is alive and nothing is queued, so the answer is Timeout and not Disconnected.
  EXPECT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + 5ms), RecvStatus::Timeout);
  ASSERT_EQ(tx.send(3), SendStatus::Ok);
  EXPECT_EQ(rx.recv_until(v, std::chrono::steady_clock::now() + 5ms), RecvStatus::Ok);
  EXPECT_EQ(v, 3);
}

TEST(Select, ReceivesFromTheReadyChannelInOrder) {
  Watchdog dog("select");
  auto [a_tx, a_rx] = bounded<int>(4);
  auto [b_tx, b_rx] = unbounded<std::string>();
  std::vector<std::string> got;
  Select sel;
  // The index that wait returns is the order of adding: 0 for this channel, 1 for the next. A
  // handler gets nullopt once its channel has ended.
  sel.recv<int>(a_rx, [&](std::optional<int> v) { got.push_back(v ? std::to_string(*v) : "a closed"); });
  sel.recv<std::string>(b_rx, [&](std::optional<std::string> v) { got.push_back(v ? *v : "b closed"); });
  EXPECT_EQ(sel.try_once(), std::nullopt);
  ASSERT_EQ(b_tx.send("x"), SendStatus::Ok);
  EXPECT_EQ(sel.wait(), 1u);
  ASSERT_EQ(a_tx.send(5), SendStatus::Ok);
  ASSERT_EQ(b_tx.send("y"), SendStatus::Ok);
  EXPECT_EQ(sel.wait(), 0u);  // both ready: the first added wins
  EXPECT_EQ(sel.wait(), 1u);
  std::thread late([tx = a_tx]() mutable {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(tx.send(9), SendStatus::Ok);
  });
  EXPECT_EQ(sel.wait(), 0u);  // wakes from a blocked wait
  // The thread holds a copy of the sender. Only after it has ended is a_tx the last one, so that
  // the reset below ends the channel.
  late.join();
  a_tx.reset();
  EXPECT_EQ(sel.wait(), 0u);
  EXPECT_EQ(got, (std::vector<std::string>{"x", "5", "y", "9", "a closed"}));
  EXPECT_EQ(sel.wait_until(std::chrono::steady_clock::now()), 0u);  // a closed channel stays ready
}

TEST(Select, TickChannelFiresAndTimesOut) {
  Watchdog dog("tick");
  auto ticks = tick(2ms);
  auto [tx, rx] = bounded<int>(1);
  int fired = 0;
  Select sel;
  // This channel never becomes ready, since tx stays alive and sends nothing. Each wait below must
  // therefore return 1, the tick.
  sel.recv<int>(rx, [](std::optional<int>) {});
  sel.recv<TickInstant>(ticks, [&](std::optional<TickInstant> t) { fired += t.has_value(); });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sel.wait(), 1u);
  EXPECT_EQ(fired, 3);
  // With the silent channel alone, only the deadline can end the wait.
  Select quiet;
  quiet.recv<int>(rx, [](std::optional<int>) {});
  EXPECT_EQ(quiet.wait_until(std::chrono::steady_clock::now() + 2ms), std::nullopt);
  EXPECT_TRUE(ticks.recv().has_value());
}

}  // namespace
}  // namespace tembic
