/*
 * Puts one side of a Handoff in its own thread and the other in the test's thread, to pin that
 * send blocks until a receive takes its value and that a cancelled context ends either call. Each
 * test joins its threads before it ends, so a call that never returns would hang the test.
 */
#include "core/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace sunup {
namespace {

TEST(HandoffTest, SendWaitsUntilTheReceiverTakesTheValue) {
  Handoff<std::string> q;
  auto ctx = Context::background();
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(q.send("sunny", *ctx));
    sent = true;
  });
  // The sender cannot finish while nobody receives.
  EXPECT_FALSE(ctx->waitFor(std::chrono::milliseconds(50)));
  EXPECT_FALSE(sent);
  EXPECT_EQ(q.receive(*ctx), "sunny");
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(HandoffTest, CancellationEndsBothSides) {
  Handoff<int> q;
  auto ctx = Context::background();
  auto sendCtx = ctx->child();
  std::thread sender([&] { EXPECT_FALSE(q.send(1, *sendCtx)); });
  // This may run before or during the send; in both cases send must return false, or the join
  // would never return.
  sendCtx->cancel();
  sender.join();
  // The withdrawn value is not delivered later.
  auto recvCtx = ctx->child();
  std::thread receiver([&] { EXPECT_EQ(q.receive(*recvCtx), std::nullopt); });
  recvCtx->cancel();
  receiver.join();
}

TEST(HandoffTest, EverySenderIsMatchedToExactlyOneReceive) {
  Handoff<int> q;
  auto ctx = Context::background();
  constexpr int kSenders = 8, kEach = 200;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s)
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.send(s * kEach + i, *ctx));
    });
  std::vector<int> seen(kSenders * kEach, 0);
  // Takes 8 * 200 = 1600 values, as many as are sent, so all senders can finish. Sender 2's sixth
  // value is 2 * 200 + 5 = 405, a number no other sender uses.
  for (int i = 0; i < kSenders * kEach; ++i) ++seen[*q.receive(*ctx)];
  for (auto& t : senders) t.join();
  for (int n : seen) EXPECT_EQ(n, 1);
}

}  // namespace
}  // namespace sunup
