#include "replicas/day_runs.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "push/publisher.h"
#include "storage/open_database.h"
#include "support/log_capture.h"
#include "support/postgres_server.h"
#include "support/standin.h"
#include "support/summary_state.h"

namespace sunup::replicas {
namespace {

using namespace std::chrono_literals;
using storage::RunClaim;
using storage::RunKey;
using storage::RunKind;
using testing::LogCapture;
using testing::PostgresServer;
using testing::StandIn;
using testing::TempDir;

std::size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// The deliveries the runs asked for, made in the database.
struct Deliveries {
  struct Made {
    std::string key, summary, day;
    // True when createDelivery found the delivery already there, so that created() counts new ones
    // and a repeated request does not pass for a second delivery.
    bool existed;
  };
  std::mutex mu;
  std::vector<Made> made;

  std::size_t created() {
    std::lock_guard lock(mu);
    return std::count_if(made.begin(), made.end(), [](const Made& m) { return !m.existed; });
  }
};

// One replica: a summary side of its own on the shared database.
struct Replica {
  std::unique_ptr<testing::SummaryRig> rig;
  std::shared_ptr<storage::Database> db;
  std::unique_ptr<DayRuns> runs;
  std::string holder;
};

class DayRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(forecast.baseURL().empty());
    ASSERT_FALSE(gemini.baseURL().empty());
    forecast.setMode({{"mode", "ok"}, {"now", date::format("%FT%TZ", date::floor<std::chrono::seconds>(
                                                                          testing::fixedNow()))}});
    freshDatabase();
  }

  // On the process's shared server, or on `own`.
  void freshDatabase(PostgresServer* own = nullptr) {
    auto server = own ? Result<PostgresServer*>(own) : PostgresServer::shared();
    ASSERT_TRUE(server.has_value()) << server.error().message();
    auto uri = (*server)->createDatabase();
    ASSERT_TRUE(uri.has_value()) << uri.error().message();
    uri_ = *uri;
  }

  // Failures are reported with EXPECT and a null return, because ASSERT cannot be used in a
  // function that returns a value; callers must check the pointer.
  std::unique_ptr<Replica> replica(const std::string& holder, std::chrono::seconds lease = 4s) {
    auto r = std::make_unique<Replica>();
    testing::SummaryStateOptions o;
    o.forecastBase = forecast.baseURL();
    o.geminiBase = gemini.baseURL();
    dirs_.push_back(std::make_unique<TempDir>());
    r->rig = testing::makeSummaryState(*dirs_.back(), o);
    auto db = storage::openPostgres(uri_);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    if (!db) return nullptr;
    r->db = *db;
    r->rig->db = r->db;
    r->holder = holder;
    auto* coordination = r->db->coordination();
    EXPECT_TRUE(coordination);
    auto deliver = [this, coordination](const std::string& key, const std::string& summary, const std::string& day,
                                        std::optional<push::DayTemperatures>) -> Result<storage::CreatedDelivery> {
      auto created = coordination->createDelivery({key, day, summary, 2000});
      // Only a delivery the database made or found is recorded; an error goes back to DayRuns
      // without a trace here. The lock covers the list, not the database call, so replicas still
      // race in the database.
      if (created) {
        std::lock_guard lock(deliveries_.mu);
        deliveries_.made.push_back({key, summary, day, created->existed});
      }
      return created;
    };
    DayRuns::Options options{holder, lease, 100ms};
    r->runs = std::make_unique<DayRuns>(r->rig->ctx, r->rig->updater(), *r->db, *coordination, deliver, options);
    return r;
  }

  // One pair serves all replicas of a test, so a request count is the sum over them.
  StandIn forecast{"forecast"};
  StandIn gemini{"gemini"};
  std::string uri_;
  Deliveries deliveries_;
  std::vector<std::unique_ptr<TempDir>> dirs_;
};

// Two replicas at 07:00: one makes the summary and its delivery; the other
// says who holds the run and waits for it to end.
TEST_F(DayRunsTest, TwoReplicasAtOnceMakeOneSummaryAndOneDelivery) {
  auto a = replica("replica-a");
  auto b = replica("replica-b");
  ASSERT_TRUE(a && b);
  // Slow enough that both ask while the first generates.
  gemini.setMode({{"mode", "ok"}, {"delayMs", 1000}});
  LogCapture log;
  std::thread ta([&] { a->runs->daily(a->rig->ctx, "london"); });
  std::thread tb([&] { b->runs->daily(b->rig->ctx, "london"); });
  ta.join();
  tb.join();

  EXPECT_EQ(forecast.requests().size(), 1u);
  EXPECT_EQ(gemini.requests().size(), 1u);
  EXPECT_EQ(deliveries_.created(), 1u);
  // Stricter than the count above: the replica that waited did not even ask for a delivery that
  // already existed.
  ASSERT_EQ(deliveries_.made.size(), 1u);
  const auto& made = deliveries_.made[0];
  EXPECT_EQ(made.day, "2025-05-13");
  auto row = a->db->lookupSummaryRow("london").value().value();
  EXPECT_EQ(made.summary, row.summary);
  EXPECT_EQ(row.day, "2025-05-13");

  auto lines = log.lines();
  ASSERT_EQ(count(lines, "INFO another replica holds the day's run location=london day=2025-05-13 holder="), 1u)
      << ::testing::PrintToString(lines);
  const auto held = *std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.rfind("INFO another replica holds", 0) == 0;
  });
  // The one that waited names the one that ran it.
  auto& winner = held.ends_with("holder=replica-a") ? *a : *b;
  // winner falls to b for any holder but replica-a, so this also catches a line that names neither
  // replica.
  EXPECT_TRUE(held.ends_with("holder=" + winner.holder)) << held;
  EXPECT_EQ(count(lines, "INFO another replica ran the day's run location=london day=2025-05-13 holder=" +
                             winner.holder),
            1u)
      << ::testing::PrintToString(lines);
  EXPECT_EQ(winner.rig->updater().summaries().get("london")->text, row.summary);

  // The run stays done: a replica coming late does nothing.
  auto late = replica("replica-c");
  ASSERT_TRUE(late);
  late->runs->daily(late->rig->ctx, "london");
  EXPECT_EQ(gemini.requests().size(), 1u);
  EXPECT_EQ(deliveries_.created(), 1u);
}

// A holder that died: once its lease runs out, the run is taken over, and
// only what it had not done is done again.
TEST_F(DayRunsTest, ARunWhoseHolderDiedIsTakenOver) {
  struct Case {
    const char* name;
    bool markedStored;
    std::size_t wantGenerations;
  } cases[] = {
      {"summary stored: straight to the delivery", true, 0},
      {"nothing stored: the whole run", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use the same run key, so each needs a database in which that run has not been
    // claimed.
    freshDatabase();
    auto r = replica("replica-new");
    ASSERT_TRUE(r);
    forecast.clearRequests();
    gemini.clearRequests();
    auto* coordination = r->db->coordination();
    const RunKey run{"london", "2025-05-13", RunKind::daily};
    // Claimed and never renewed or finished, as a dead holder leaves it. The 1 s lease keeps the
    // wait short, as daily() below is called while the lease may still be running.
    auto dead = coordination->claimRun(run, "replica-dead", 1s);
    ASSERT_TRUE(dead.has_value()) << dead.error().message();
    ASSERT_EQ(dead->outcome, RunClaim::Outcome::won);
    const std::string stored = "Stored by the replica that died, for London.\n";
    if (c.markedStored) {
      storage::SummaryRow row;
      row.summary = stored;
      row.day = "2025-05-13";
      ASSERT_TRUE(r->db->upsertSummaryRow("london", row).has_value());
      ASSERT_TRUE(coordination->markStored(run, "replica-dead").value());
    }

    LogCapture log;
    r->runs->daily(r->rig->ctx, "london");
    auto lines = log.lines();
    EXPECT_EQ(count(lines, "INFO took over the day's run location=london day=2025-05-13"), 1u)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(gemini.requests().size(), c.wantGenerations);
    EXPECT_EQ(forecast.requests().size(), c.wantGenerations);
    ASSERT_EQ(deliveries_.created(), 1u);
    auto text = r->db->lookupSummaryRow("london").value().value().summary;
    // The stored text must survive in the first case; in the second the row must hold something
    // else, the newly generated text.
    EXPECT_EQ(c.markedStored, text == stored) << text;
    EXPECT_EQ(deliveries_.made.back().summary, text);
    EXPECT_EQ(r->rig->updater().summaries().get("london")->text, text);
    // Finished by its new holder.
    auto after = coordination->claimRun(run, "replica-late", 4s);
    // Claiming again is how the state of a run is read here: a finished run is not won but reports
    // who finished it.
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->outcome, RunClaim::Outcome::finished);
    EXPECT_EQ(after->holder, "replica-new");
    // The list belongs to the fixture; left in place, it would make created() 2 in the second
    // case.
    deliveries_.made.clear();
  }
}

// A failed generation ends the day's run, as on a single replica: nobody
// makes it again, and nothing is delivered.
TEST_F(DayRunsTest, AFailedGenerationFinishesTheRunWithoutADelivery) {
  auto r = replica("replica-a");
  ASSERT_TRUE(r);
  gemini.setMode({{"mode", "status"}, {"status", 500}});
  LogCapture log;
  r->runs->daily(r->rig->ctx, "london");
  EXPECT_EQ(gemini.requests().size(), 1u);
  EXPECT_TRUE(deliveries_.made.empty());
  auto after = r->db->coordination()->claimRun({"london", "2025-05-13", RunKind::daily}, "replica-b", 4s);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->outcome, RunClaim::Outcome::finished);
}

// Three replicas starting together on an empty database: one summary a
// city between them, and every replica shows all thirteen.
TEST_F(DayRunsTest, ThreeReplicasStartingTogetherMakeThirteenSummaries) {
  std::vector<std::unique_ptr<Replica>> replicas;
  for (const char* holder : {"replica-a", "replica-b", "replica-c"}) {
    replicas.push_back(replica(holder));
    ASSERT_TRUE(replicas.back());
  }
  gemini.setMode({{"mode", "ok"}, {"delayMs", 500}});
  std::vector<std::thread> starts;
  // r is a reference to the vector's element, not to a loop copy, and replicas does not change
  // until the threads are joined, so the capture stays valid.
  for (auto& r : replicas) starts.emplace_back([&r] { r->runs->startupSummaries(); });
  for (auto& t : starts) t.join();

  // 13 in all and not 39: each city was generated by one replica of the three.
  EXPECT_EQ(gemini.requests().size(), 13u);
  EXPECT_EQ(forecast.requests().size(), 13u);
  EXPECT_TRUE(deliveries_.made.empty());
  const auto& locations = replicas[0]->rig->locations;
  ASSERT_EQ(locations.size(), 13u);
  for (const auto& [key, location] : locations) {
    SCOPED_TRACE(key);
    auto row = replicas[0]->db->lookupSummaryRow(key).value();
    ASSERT_TRUE(row);
    for (auto& r : replicas) {
      auto record = r->rig->updater().summaries().get(key);
      ASSERT_TRUE(record) << r->holder;
      // Holds for the two that did not generate the city as well, so they have taken the text over
      // from the row.
      EXPECT_EQ(record->text, row->summary) << r->holder;
    }
  }
}

// A store that cannot be reached at start-up holds no replica up for good:
// each city goes without a summary once a lease has passed.
TEST_F(DayRunsTest, StartUpEndsWhenTheStoreStaysOutOfReach) {
  // A server of its own, because the test stops it, which would break other tests on the shared
  // one.
  auto own = PostgresServer::start();
  ASSERT_TRUE(own.has_value()) << own.error().message();
  freshDatabase(own->get());
  auto r = replica("replica-a", 3s);
  ASSERT_TRUE(r);
  // Stopped after replica() has opened the database, so it is DayRuns and not the set-up that
  // meets the failure.
  ASSERT_TRUE((*own)->stop().has_value());
  LogCapture log;
  r->runs->startupSummaries();
  auto lines = log.lines();
  EXPECT_EQ(count(lines, "ERROR no start-up summary location="), 13u) << ::testing::PrintToString(lines);
  EXPECT_EQ(gemini.requests().size(), 0u);
  EXPECT_FALSE(r->rig->updater().summaries().get("london"));
}

}  // namespace
}  // namespace sunup::replicas
