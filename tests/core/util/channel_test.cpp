/*
 * Checks the contract between the two ends of a channel: values queue up from any number of copied
 * senders and come out of one receiver. The receiver sees the end only when no sender is left and
 * the queue is empty, while a sender learns that the receiver is gone from a false `send`. The
 * tests end a handle's life by moving it into a short-lived local, resetting its pointer or
 * assigning an empty one over it, so the moment of each release is exact. Two of them use real
 * threads, to check the wake-up and the ordering.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "util/channel.hpp"

namespace ostrevan {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SendAfterTheReceiverIsGoneReturnsFalse) {
  auto [tx, rx] = make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.receiver_alive());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(2));
  // A copy made after the receiver went shares the same channel, so it is refused as well.
  Sender<int> copy = tx;
  EXPECT_FALSE(copy.send(3));
  // A default-made sender belongs to no channel, and sending on it reports false instead of
  // failing.
  EXPECT_FALSE(Sender<int>{}.send(4));
}

TEST(Channel, ClosedOnlyAfterTheLastSenderGoesAndTheQueueDrains) {
  auto [tx, rx] = make_channel<std::string>();
  std::string v;
  EXPECT_EQ(rx.recv_for(10ms, v), RecvStatus::timeout);
  // Held by pointer so that `reset` below can end the last sender at a chosen point.
  auto copy = std::make_unique<Sender<std::string>>(tx);
  EXPECT_TRUE(tx.send("a"));
  EXPECT_TRUE(copy->send("b"));
  { auto last = std::move(tx); }
  EXPECT_EQ(rx.recv_for(10ms, v), RecvStatus::value);
  EXPECT_EQ(v, "a");
  // One sender is still there: an empty queue is a time-out, not the end.
  EXPECT_EQ(rx.recv_for(0ms, v), RecvStatus::value);
  EXPECT_EQ(v, "b");
  EXPECT_EQ(rx.recv_for(10ms, v), RecvStatus::timeout);
  EXPECT_TRUE(copy->send("c"));
  // "c" is still queued when the last sender goes. It has to be delivered first, and only the read
  // after it may report `closed`.
  copy.reset();
  EXPECT_EQ(rx.recv_for(10ms, v), RecvStatus::value);
  EXPECT_EQ(v, "c");
  EXPECT_EQ(rx.recv_for(10ms, v), RecvStatus::closed);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_EQ(rx.try_recv(), std::nullopt);
}

TEST(Channel, AWaitingReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = make_channel<int>();
  // Moved, not copied: a sender left in this thread would keep the channel open and the wait below
  // would run to its time-out.
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto dropped = std::move(tx);
  });
  int v = 0;
  // A receiver that missed the wake-up would sleep out its whole time-out; the bound below only has to tell
  // that apart from a prompt wake-up, so it stays far above anything a loaded machine adds to 20 ms.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.recv_for(50s, v), RecvStatus::closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 40s);
  sender.join();
}

TEST(Channel, ManySendersKeepEachSendersOrder) {
  auto [tx, rx] = make_channel<std::pair<int, int>>();
  constexpr int per_sender = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([t, s = tx]() mutable {
      // A failed assertion here leaves only the lambda, so that thread stops early and the total
      // at the end comes up short.
      for (int i = 0; i < per_sender; ++i) ASSERT_TRUE(s.send({t, i}));
    });
  }
  { auto dropped = std::move(tx); }
  // `next[t]` is the number expected next from sender t. Senders may interleave freely, but each
  // one's own numbers must arrive as 0, 1, 2 and so on.
  std::vector<int> next(3, 0);
  std::pair<int, int> v;
  int received = 0;
  for (;;) {
    const auto st = rx.recv_for(30s, v);
    ASSERT_NE(st, RecvStatus::timeout);
    if (st == RecvStatus::closed) break;
    EXPECT_EQ(v.second, next[v.first]++);
    ++received;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(received, 3 * per_sender);
}

TEST(Channel, ReleasingTheReceiverDropsQueuedValuesAndStopsSenders) {
  auto [tx, rx] = make_channel<std::shared_ptr<int>>();
  auto value = std::make_shared<int>(1);
  EXPECT_TRUE(tx.send(value));
  EXPECT_EQ(rx.backlog(), 1u);
  rx = Receiver<std::shared_ptr<int>>{};
  // Back to one owner while `tx` still exists, so the queued copy was destroyed with the receiver
  // and did not wait for the last sender.
  EXPECT_EQ(value.use_count(), 1);
  EXPECT_FALSE(tx.send(value));
}

}  // namespace
}  // namespace ostrevan
