/*
 * Checks how the two ends of a channel report each other's state, for the unbounded, the bounded
 * and the one-value kind. A factory call returns both ends, and the tests drop or close one of
 * them, so which handles are still alive at a line decides what the next call returns.
 */
#include "platform/channel.h"

#include <gtest/gtest.h>

#include <thread>

namespace vr {
namespace {

TEST(Channel, DeliversInOrderAndReportsAllSendersGone) {
  auto [tx, rx] = channel<int>();
  {
    Sender<int> second = tx;
    EXPECT_TRUE(second.send(1));
    EXPECT_TRUE(tx.send(2));
  }
  // `second` ended with its block, so this drops the last sender; with one still alive, the third
  // recv below would have something to wait for.
  tx.reset();
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  std::optional<int> v;
  EXPECT_EQ(rx.try_recv(v), RecvStatus::kDisconnected);
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = channel<int>();
  rx.close();
  EXPECT_FALSE(tx.send(1));
}

TEST(Channel, ManyProducersLoseNothing) {
  auto [tx, rx] = channel<int>();
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([s = tx] () mutable {
      for (int i = 0; i < 1000; ++i) s.send(i);
    });
  }
  // Each thread owns a copy of the sender, so with this one gone the loop below ends when the last
  // producer does.
  tx.reset();
  long sum = 0, count = 0;
  while (auto v = rx.recv()) {
    sum += *v;
    ++count;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(count, 4000);
  EXPECT_EQ(sum, 4L * 999 * 1000 / 2);
}

TEST(BoundedChannel, TrySendRefusesWhenFull) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendStatus::kSent);
  EXPECT_EQ(tx.try_send(2), SendStatus::kSent);
  EXPECT_EQ(tx.try_send(3), SendStatus::kFull);
  EXPECT_EQ(rx.recv(), 1);
  // The recv above freed one of the two slots.
  EXPECT_EQ(tx.try_send(3), SendStatus::kSent);
  rx.close();
  EXPECT_EQ(tx.try_send(4), SendStatus::kDisconnected);
}

TEST(Oneshot, ValueOrDisconnected) {
  auto [tx, rx] = oneshot<std::string>();
  EXPECT_TRUE(tx.send("ready"));
  EXPECT_FALSE(tx.send("again"));
  EXPECT_EQ(rx.recv(), "ready");

  auto [tx2, rx2] = oneshot<int>();
  { auto dropped = std::move(tx2); }
  EXPECT_EQ(rx2.recv(), std::nullopt);
}

TEST(Oneshot, RecvUntilTimesOutWithoutValue) {
  auto [tx, rx] = oneshot<int>();
  std::optional<int> v;
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now(), v), RecvStatus::kTimeout);
  tx.send(7);
  EXPECT_EQ(rx.recv_until(std::chrono::steady_clock::now(), v), RecvStatus::kValue);
  EXPECT_EQ(v, 7);
}

}  // namespace
}  // namespace vr
