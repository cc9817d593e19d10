// Claims of a city's run by replicas sharing one PostgreSQL database.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <thread>

#include "coordination_fixture.h"

#if SUNUP_WITH_POSTGRES
namespace sunup::storage {
namespace {

using namespace std::chrono_literals;
using Outcome = RunClaim::Outcome;

const RunKey kLondon{"london", "2027-01-01", RunKind::daily};

class RunClaimsTest : public CoordinationTest {};

TEST_F(RunClaimsTest, OfManyConcurrentClaimersExactlyOneWins) {
  constexpr int kClaimers = 16;
  std::vector<Result<RunClaim>> claims(kClaimers);
  std::latch start(kClaimers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaimers; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      claims[i] = coord->claimRun(kLondon, "replica-" + std::to_string(i), 30s);
    });
  for (auto& t : threads) t.join();

  std::string winner;
  for (int i = 0; i < kClaimers; ++i) {
    ASSERT_TRUE(claims[i].has_value()) << claims[i].error().message();
    if (claims[i]->outcome == Outcome::won) {
      EXPECT_EQ(winner, "") << "a second winner";
      winner = "replica-" + std::to_string(i);
    }
  }
  ASSERT_NE(winner, "");
  for (const auto& claim : claims) {
    if (claim->outcome == Outcome::won) continue;
    EXPECT_EQ(claim->outcome, Outcome::heldElsewhere);
    EXPECT_EQ(claim->holder, winner);
  }
}

TEST_F(RunClaimsTest, EachKeyIsARunOfItsOwn) {
  const RunKey keys[] = {kLondon,
                         {"london", "2027-01-02", RunKind::daily},
                         {"london", "2027-01-01", RunKind::startup},
                         {"paris", "2027-01-01", RunKind::daily}};
  for (const auto& key : keys) {
    auto claim = coord->claimRun(key, "a", 30s);
    ASSERT_TRUE(claim.has_value()) << claim.error().message();
    EXPECT_EQ(claim->outcome, Outcome::won) << key.location << " " << key.day;
  }
}

// A holder whose lease ran out: the next claimer takes over, resuming at
// the delivery when the summary was stored, and the old holder can change
// nothing of it any more.
TEST_F(RunClaimsTest, ALeaseThatRanOutIsTakenOver) {
  for (bool stored : {false, true}) {
    SCOPED_TRACE(stored ? "stored" : "not stored");
    RunKey run{"london", stored ? "2027-01-02" : "2027-01-03", RunKind::daily};
    ASSERT_EQ(coord->claimRun(run, "a", 30s).value().outcome, Outcome::won);
    if (stored) {
      ASSERT_TRUE(coord->markStored(run, "a").value());
    }
    auto held = coord->claimRun(run, "b", 30s).value();
    EXPECT_EQ(held.outcome, Outcome::heldElsewhere);
    EXPECT_EQ(held.holder, "a");
    ASSERT_TRUE(coord->renewRun(run, "a", 1s).value());  // and then a goes quiet

    RunClaim taken;
    ASSERT_TRUE(eventually([&] {
      taken = coord->claimRun(run, "b", 30s).value();
      return taken.outcome != Outcome::heldElsewhere;
    }));
    EXPECT_EQ(taken.outcome, Outcome::takenOver);
    EXPECT_EQ(taken.summaryStored, stored);

    EXPECT_FALSE(coord->renewRun(run, "a", 30s).value());
    EXPECT_FALSE(coord->markStored(run, "a").value());
    EXPECT_FALSE(coord->finishRun(run, "a").value());
    ASSERT_TRUE(coord->releaseRun(run, "a").has_value());
    EXPECT_EQ(coord->claimRun(run, "c", 30s).value().holder, "b");
    EXPECT_TRUE(coord->renewRun(run, "b", 30s).value());
    EXPECT_TRUE(coord->finishRun(run, "b").value());
  }
}

TEST_F(RunClaimsTest, ARenewedLeaseKeepsTheRun) {
  ASSERT_EQ(coord->claimRun(kLondon, "a", 1s).value().outcome, Outcome::won);
  ASSERT_TRUE(coord->renewRun(kLondon, "a", 60s).value());
  // The first lease's end is well past: the renewal is what holds it.
  sql("UPDATE runs SET lease_until = lease_until - interval '30 seconds'");
  EXPECT_EQ(coord->claimRun(kLondon, "b", 30s).value().outcome, Outcome::heldElsewhere);
}

TEST_F(RunClaimsTest, AFinishedRunStaysFinished) {
  ASSERT_EQ(coord->claimRun(kLondon, "a", 1s).value().outcome, Outcome::won);
  ASSERT_TRUE(coord->finishRun(kLondon, "a").value());
  ASSERT_TRUE(coord->releaseRun(kLondon, "a").has_value());
  sql("UPDATE runs SET lease_until = now() - interval '1 hour'");
  auto late = coord->claimRun(kLondon, "b", 30s).value();
  EXPECT_EQ(late.outcome, Outcome::finished);
  EXPECT_EQ(late.holder, "a");
  EXPECT_FALSE(coord->renewRun(kLondon, "a", 30s).value());
  EXPECT_FALSE(coord->markStored(kLondon, "b").value());
}

// An orderly stop hands the run over at once, with what it had done.
TEST_F(RunClaimsTest, AReleasedRunIsClaimableAtOnce) {
  ASSERT_EQ(coord->claimRun(kLondon, "a", 30s).value().outcome, Outcome::won);
  ASSERT_TRUE(coord->markStored(kLondon, "a").value());
  ASSERT_TRUE(coord->releaseRun(kLondon, "b").has_value());  // not b's to give
  EXPECT_EQ(coord->claimRun(kLondon, "b", 30s).value().outcome, Outcome::heldElsewhere);
  ASSERT_TRUE(coord->releaseRun(kLondon, "a").has_value());
  auto next = coord->claimRun(kLondon, "b", 30s).value();
  EXPECT_EQ(next.outcome, Outcome::takenOver);
  EXPECT_TRUE(next.summaryStored);
}

// Leases are reckoned in the database's clock: the row says now() plus
// the lease, whatever the caller's clock says.
TEST_F(RunClaimsTest, TheLeaseIsTheDatabasesNowPlusTheLease) {
  ASSERT_TRUE(coord->claimRun(kLondon, "a", 45s).has_value());
  auto seconds = std::stod(sql("SELECT extract(epoch FROM lease_until - now()) FROM runs"));
  EXPECT_GT(seconds, 30);
  EXPECT_LE(seconds, 45);
}

}  // namespace
}  // namespace sunup::storage
#endif
