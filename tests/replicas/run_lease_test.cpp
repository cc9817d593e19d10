#include "replicas/run_lease.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "storage/open_database.h"
#include "support/log_capture.h"
#include "support/postgres_server.h"

namespace sunup::replicas {
namespace {

using namespace std::chrono_literals;
using storage::RunClaim;
using storage::RunKey;
using storage::RunKind;
using testing::LogCapture;
using testing::PostgresServer;

const RunKey kRun{"london", "2025-05-13", RunKind::daily};

struct Store {
  std::unique_ptr<PostgresServer> server;
  std::shared_ptr<storage::Database> db;
  storage::Coordination* coordination = nullptr;
};

// A server of the test's own, so that it can be stopped.
Store ownStore() {
  Store s;
  auto server = PostgresServer::start();
  EXPECT_TRUE(server.has_value()) << server.error().message();
  if (!server) return s;
  s.server = std::move(*server);
  auto uri = s.server->createDatabase();
  EXPECT_TRUE(uri.has_value()) << uri.error().message();
  if (!uri) return s;
  auto db = storage::openPostgres(*uri);
  EXPECT_TRUE(db.has_value()) << db.error().message();
  if (!db) return s;
  s.db = *db;
  s.coordination = s.db->coordination();
  return s;
}

// A claim renewed in time stays ours across several leases, and another
// replica cannot take it; finished, it stays done.
TEST(RunLeaseTest, RenewedClaimOutlastsItsLease) {
  auto store = ownStore();
  ASSERT_TRUE(store.coordination);
  const auto sent = RunLease::SteadyClock::now();
  ASSERT_EQ(store.coordination->claimRun(kRun, "replica-a", 3s).value().outcome, RunClaim::Outcome::won);
  RunLease lease(Context::background(), *store.coordination, kRun, "replica-a", 3s, sent);
  // Over two leases' time: the claim would have run out unrenewed.
  EXPECT_FALSE(lease.context()->waitFor(7s));
  EXPECT_TRUE(lease.held());
  auto other = store.coordination->claimRun(kRun, "replica-b", 3s);
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_EQ(other->outcome, RunClaim::Outcome::heldElsewhere);
  EXPECT_EQ(other->holder, "replica-a");
  EXPECT_TRUE(lease.markStored().value());
  EXPECT_TRUE(lease.finish().value());
  EXPECT_TRUE(lease.context()->cancelled());
  EXPECT_FALSE(lease.held());
  EXPECT_EQ(store.coordination->claimRun(kRun, "replica-b", 3s).value().outcome, RunClaim::Outcome::finished);
}

// A holder that can no longer call the claim its own stops: its work's
// context is cancelled before the lease could have run out, and nothing
// more is marked under it.
TEST(RunLeaseTest, AClaimThatCannotBeRenewedStopsTheWorkBeforeItsLeaseEnds) {
  struct Case {
    const char* name;
    bool stopServer;  // else another replica holds the run all along
    std::string wantLine;
  } cases[] = {
      {"the database cannot be reached", true,
       "WARN stopped the run: its lease could not be renewed location=london day=2025-05-13"},
      {"a renewal says it is another's", false,
       "WARN stopped the run: another replica took it over location=london day=2025-05-13"},
  };
  const auto lease = 6s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = ownStore();
    ASSERT_TRUE(store.coordination);
    const std::string holder = c.stopServer ? "replica-a" : "replica-b";
    const auto sent = RunLease::SteadyClock::now();
    ASSERT_TRUE(store.coordination->claimRun(kRun, holder, lease).has_value());
    LogCapture log;
    RunLease held(Context::background(), *store.coordination, kRun, "replica-a", lease, sent);
    if (c.stopServer) {
      ASSERT_TRUE(store.server->stop().has_value());
    }
    ASSERT_TRUE(held.context()->waitFor(30s));
    // Reckoned from before the claim was sent: the database's lease began later.
    EXPECT_LT(RunLease::SteadyClock::now(), sent + lease);
    EXPECT_FALSE(held.held());
    EXPECT_FALSE(held.markStored().value());
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.wantLine), lines.end()) << ::testing::PrintToString(lines);
  }
}

// Released, a claim can be taken at once by another replica.
TEST(RunLeaseTest, AReleasedClaimIsClaimableAtOnce) {
  auto store = ownStore();
  ASSERT_TRUE(store.coordination);
  const auto sent = RunLease::SteadyClock::now();
  ASSERT_EQ(store.coordination->claimRun(kRun, "replica-a", 30s).value().outcome, RunClaim::Outcome::won);
  {
    RunLease lease(Context::background(), *store.coordination, kRun, "replica-a", 30s, sent);
    ASSERT_TRUE(lease.release().has_value());
    EXPECT_TRUE(lease.context()->cancelled());
  }
  auto next = store.coordination->claimRun(kRun, "replica-b", 30s);
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_NE(next->outcome, RunClaim::Outcome::heldElsewhere);
}

}  // namespace
}  // namespace sunup::replicas
