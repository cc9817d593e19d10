#include "core/token_buckets.h"

#include <gtest/gtest.h>

#include <string>

namespace sunup {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
const TokenBuckets::Clock::time_point t0{};

TEST(TokenBucketsTest, BurstThenOneAtTheRate) {
  TokenBuckets buckets({3, 2, 100});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buckets.take("a", t0), std::nullopt) << i;
  EXPECT_EQ(buckets.take("a", t0), milliseconds(500));
  EXPECT_EQ(buckets.take("a", t0 + 200ms), milliseconds(300));
  EXPECT_EQ(buckets.take("a", t0 + 500ms), std::nullopt);
  EXPECT_EQ(buckets.take("a", t0 + 500ms), milliseconds(500));
  // Another client has its own bucket.
  EXPECT_EQ(buckets.take("b", t0 + 500ms), std::nullopt);
  // A long pause fills the bucket only up to the burst.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(buckets.take("a", t0 + 1h), std::nullopt) << i;
  EXPECT_NE(buckets.take("a", t0 + 1h), std::nullopt);
  // A clock that steps back gives nothing.
  EXPECT_NE(buckets.take("a", t0), std::nullopt);
}

TEST(TokenBucketsTest, ASlowRateAsksForTheWholeWait) {
  TokenBuckets buckets({1, 0.25, 100});
  EXPECT_EQ(buckets.take("a", t0), std::nullopt);
  EXPECT_EQ(buckets.take("a", t0), milliseconds(4000));
  EXPECT_EQ(buckets.take("a", t0 + 3999ms), milliseconds(1));
}

TEST(TokenBucketsTest, HoldsAtMostMaxClientsAndForgetsTheLeastRecent) {
  TokenBuckets buckets({1, 1, 4});
  for (int i = 0; i < 1000; ++i) {
    buckets.take("client-" + std::to_string(i), t0);
    ASSERT_LE(buckets.clients(), 4u);
  }
  // The three most recent are remembered, empty; the first comes back full.
  EXPECT_NE(buckets.take("client-999", t0), std::nullopt);
  EXPECT_NE(buckets.take("client-998", t0), std::nullopt);
  EXPECT_EQ(buckets.take("client-0", t0), std::nullopt);
  // A client in use stays while newcomers push the others out.
  for (int i = 0; i < 10; ++i) {
    EXPECT_NE(buckets.take("client-0", t0), std::nullopt) << i;
    buckets.take("new-" + std::to_string(i), t0);
  }
  EXPECT_EQ(buckets.clients(), 4u);
}

}  // namespace
}  // namespace sunup
