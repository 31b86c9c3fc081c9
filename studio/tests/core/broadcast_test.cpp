/*
 * Exercises a bounded channel from which each receiver reads at its own pace. send returns the
 * number of current receivers, and a receiver gets only what was sent after it subscribed. One
 * that falls behind by more than the capacity is first told how many values it lost, then carries
 * on.
 */
#include "utils/broadcast.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace voruduv_studio::utils {
namespace {

using namespace std::chrono_literals;
using Status = Received<int>::Status;

// Long enough never to fire on a healthy run, short enough to fail a hung one.
constexpr auto kPatience = 10s;

TEST(Broadcast, SendWithoutReceiversIsDroppedAndNotReplayed) {
  Broadcast<int> channel(4);
  EXPECT_EQ(channel.send(1), 0u);
  auto receiver = channel.subscribe();
  // A zero wait only polls; had 1 been kept for late subscribers, it would turn up here.
  EXPECT_EQ(receiver.recv_for(0ms).status, Status::kTimedOut);
  EXPECT_EQ(channel.send(2), 1u);
  auto got = receiver.recv_for(kPatience);
  ASSERT_EQ(got.status, Status::kValue);
  EXPECT_EQ(*got.value, 2);
}

TEST(Broadcast, EveryReceiverSeesEveryValueInOrder) {
  Broadcast<std::string> channel(8);
  auto first = channel.subscribe();
  auto second = channel.subscribe();
  EXPECT_EQ(channel.send("a"), 2u);
  EXPECT_EQ(channel.send("b"), 2u);
  for (auto* receiver : {&first, &second}) {
    EXPECT_EQ(receiver->recv_for(kPatience).value, "a");
    EXPECT_EQ(receiver->recv_for(kPatience).value, "b");
  }
}

TEST(Broadcast, SlowReceiverLearnsHowManyItLostThenContinuesWithOldestKept) {
  Broadcast<int> channel(3);
  auto slow = channel.subscribe();
  auto fast = channel.subscribe();
  for (int i = 1; i <= 5; ++i) {
    channel.send(i);
    EXPECT_EQ(fast.recv_for(kPatience).value, i);
  }
  // Five sends into a capacity of 3 push out 1 and 2, so missed is 2 and reading resumes at 3. The
  // report itself uses up no value.
  auto lagged = slow.recv_for(kPatience);
  EXPECT_EQ(lagged.status, Status::kLagged);
  EXPECT_EQ(lagged.missed, 2u);
  for (int expected : {3, 4, 5})
    EXPECT_EQ(slow.recv_for(kPatience).value, expected);
  EXPECT_EQ(slow.recv_for(0ms).status, Status::kTimedOut);
}

TEST(Broadcast, DroppedReceiverNoLongerCounts) {
  Broadcast<int> channel(2);
  {
    auto receiver = channel.subscribe();
    auto moved = std::move(receiver);
    // Moving hands the registration over, so two receiver objects count as one.
    EXPECT_EQ(channel.receiver_count(), 1u);
  }
  EXPECT_EQ(channel.receiver_count(), 0u);
  EXPECT_EQ(channel.send(1), 0u);
}

TEST(Broadcast, StopWakesABlockedReceiver) {
  Broadcast<int> channel(2);
  Received<int> got;
  // The stop may come before or during the wait, and both must end in kStopped. got is read only
  // after the join.
  std::jthread waiter([&](std::stop_token stop) { got = channel.subscribe().recv(stop); });
  waiter.request_stop();
  waiter.join();
  EXPECT_EQ(got.status, Status::kStopped);
}

TEST(Broadcast, ValuesCrossThreads) {
  // 128 exceeds the 100 sends, so a slow reader cannot lag. Subscribing before the thread starts
  // keeps the first values from being dropped.
  Broadcast<int> channel(128);
  auto receiver = channel.subscribe();
  std::jthread sender([&] {
    for (int i = 0; i < 100; ++i)
      channel.send(i);
  });
  std::vector<int> seen;
  while (seen.size() < 100) {
    auto got = receiver.recv_for(kPatience);
    ASSERT_EQ(got.status, Status::kValue);
    seen.push_back(*got.value);
  }
  for (int i = 0; i < 100; ++i)
    EXPECT_EQ(seen[i], i);
}

}  // namespace
}  // namespace voruduv_studio::utils
