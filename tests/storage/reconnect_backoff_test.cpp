/*
 * Feeds failures into a backoff at times reckoned from a fixed point, so the test never sleeps.
 * refusal() is asked one millisecond before a wait ends and again exactly at its end, until
 * succeeded() clears the count.
 */
#include "storage/reconnect_backoff.h"

#include <gtest/gtest.h>

namespace sunup::storage {
namespace {

using std::chrono::milliseconds;

// Each failure doubles the wait up to the longest; a success starts over.
TEST(ReconnectBackoffTest, WaitsDoubleUpToTheLongestAndASuccessEndsThem) {
  ReconnectBackoff backoff(milliseconds(100), milliseconds(400));
  auto t0 = ReconnectBackoff::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(backoff.refusal(t0).has_value()) << "nothing failed yet";

  // Each failure falls just where the wait before it ends: 0 + 100 = 100, 100 + 200 = 300, 300 +
  // 400 = 700. From the third one on the wait stays at 400.
  struct Step {
    int failAtMs;
    int waitMs;  // refused before failAt + wait, admitted from then on
  } steps[] = {{0, 100}, {100, 200}, {300, 400}, {700, 400}, {1100, 400}};
  for (const auto& s : steps) {
    backoff.failed(Error("connection refused"), t0 + milliseconds(s.failAtMs));
    auto refused = backoff.refusal(t0 + milliseconds(s.failAtMs + s.waitMs - 1));
    ASSERT_TRUE(refused.has_value()) << s.failAtMs;
    EXPECT_EQ(refused->message(), "connection refused");
    EXPECT_TRUE(refused->is(ErrorKind::unavailable));
    EXPECT_FALSE(backoff.refusal(t0 + milliseconds(s.failAtMs + s.waitMs)).has_value()) << s.failAtMs;
  }

  backoff.succeeded();
  // 1101 lies inside the last failure's wait, 1100 to 1500, so only the success can explain the
  // admission.
  EXPECT_FALSE(backoff.refusal(t0 + milliseconds(1101)).has_value());
  backoff.failed(Error("again"), t0 + milliseconds(2000));
  EXPECT_TRUE(backoff.refusal(t0 + milliseconds(2099)).has_value());
  EXPECT_FALSE(backoff.refusal(t0 + milliseconds(2100)).has_value()) << "the first wait again";
}

}  // namespace
}  // namespace sunup::storage
