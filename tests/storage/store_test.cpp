// The store's contract, checked on both engines alike.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "storage/coordination.h"
#include "storage/database.h"
#include "storage/open_database.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace sunup::storage {
namespace {

using sunup::testing::Engine;
using sunup::testing::TempDir;
using sunup::testing::TestStore;

// Runs each TEST_P once per engine, every time on a new directory and store. db is one open handle
// on that store. Tests that reopen the store or alter it behind the handle's back reset db first
// and then work through store.
class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  // A fatal failure in here makes gtest skip the test body, so the tests can use db without
  // checking it again.
  void SetUp() override {
    auto made = TestStore::make(GetParam(), dir.path());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    store = std::move(*made);
    auto opened = store.open();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    db = *opened;
  }

  // Copies each id into a string of its own. A set hides repeats, so this tells which rows exist
  // but not whether one came twice; StreamsEveryRowOnce counts the calls for that.
  std::set<std::string> ids() {
    std::set<std::string> out;
    EXPECT_TRUE(db->forEachSubscription([&](const SubscriptionRowView& r) { out.emplace(r.id); }).has_value());
    return out;
  }

  // Members are destroyed in reverse order, so the handle goes before the store and the store
  // before the directory it was made in. Keep dir first.
  TempDir dir;
  TestStore store;
  std::shared_ptr<Database> db;
};

// Walks one subscription and one summary through insert, lookup, update, count and delete. A
// lookup that finds nothing is a success holding nullopt, not an error.
TEST_P(StoreTest, EveryStatementAndRowsKeptAcrossOpens) {
  ASSERT_TRUE(db->insertSubscription({"id-1", "london,paris", "{}"}).has_value());
  ASSERT_TRUE(db->upsertSummary("london", "old").has_value());
  ASSERT_TRUE(db->upsertSummary("london", "new\n").has_value());
  // The fixture's handle is dropped before the store is opened again, so what follows is read
  // through a new one.
  db.reset();
  db = store.open().value();

  EXPECT_EQ(db->lookupSummary("london").value(), "new\n");
  EXPECT_EQ(db->lookupSummary("paris").value(), std::nullopt);
  auto rows = db->scanSubscriptions().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "id-1");
  EXPECT_EQ(rows[0].locations, "london,paris");
  EXPECT_EQ(rows[0].subscriptionJSON, "{}");
  EXPECT_EQ(db->lookupSubscriptionLocations("id-1").value(), "london,paris");
  EXPECT_EQ(db->lookupSubscriptionLocations("nope").value(), std::nullopt);
  EXPECT_EQ(db->lookupSubscriptionJSON("id-1").value(), "{}");
  EXPECT_EQ(db->lookupSubscriptionJSON("nope").value(), std::nullopt);
  // Empty locations are a value: the lookup below gives an empty string, where an unknown id gives
  // nullopt.
  ASSERT_TRUE(db->updateSubscription({"id-1", "", "{\"a\":1}"}).has_value());
  EXPECT_EQ(db->lookupSubscriptionLocations("id-1").value(), "");
  EXPECT_EQ(db->lookupSubscriptionJSON("id-1").value(), "{\"a\":1}");
  // Updating an unknown id succeeds and adds no row; the count below still finds a single
  // subscription.
  ASSERT_TRUE(db->updateSubscription({"nope", "x", "{}"}).has_value());
  EXPECT_EQ(db->lookupSubscriptionLocations("nope").value(), std::nullopt);
  EXPECT_EQ(db->countRows().value(), (RowCounts{1, 1}));
  // The result is the number of rows removed, so deleting the same id again gives 0 and no error.
  EXPECT_EQ(db->deleteSubscription("id-1").value(), 1);
  EXPECT_EQ(db->deleteSubscription("id-1").value(), 0);
  EXPECT_EQ(db->countRows().value(), (RowCounts{0, 1}));
}

TEST_P(StoreTest, TextsComeBackByteForByte) {
  // The keys and texts hold what would go wrong if values were pasted into the SQL: quotes, a
  // second statement, the placeholders of both engines, and also UTF-8, control characters and an
  // empty text.
  struct Case {
    std::string key;
    std::string text;
  } cases[] = {
      {"x'); DROP TABLE summaries; --", "it's \"quoted\""},
      {"zürich", "Sonnig ☀, 24 °C\n\tund trocken"},
      {"empty", ""},
      {"$1", "?"},
  };
  for (const auto& c : cases) ASSERT_TRUE(db->upsertSummary(c.key, c.text).has_value()) << c.key;
  std::map<std::string, std::string> scanned;
  ASSERT_TRUE(db->forEachSummary(
      [&](std::string_view k, const SummaryRow& row) { scanned[std::string(k)] = row.summary; }));
  for (const auto& c : cases) {
    EXPECT_EQ(db->lookupSummary(c.key).value(), c.text) << c.key;
    EXPECT_EQ(scanned[c.key], c.text) << c.key;
  }
  // No row beyond those written, and the table outlived the key that spells DROP TABLE.
  EXPECT_EQ(scanned.size(), std::size(cases));
}

TEST_P(StoreTest, ATakenIdIsRefusedAndChangesNothing) {
  ASSERT_TRUE(db->insertSubscription({"id-1", "london", "{}"}).has_value());
  EXPECT_FALSE(db->insertSubscription({"id-1", "paris", "{\"b\":2}"}).has_value());
  EXPECT_EQ(db->lookupSubscriptionLocations("id-1").value(), "london");

  // A batch holding a taken id goes in whole or not at all.
  std::vector<SubscriptionRow> batch = {{"id-2", "paris", "{}"}, {"id-1", "paris", "{}"}, {"id-3", "rome", "{}"}};
  EXPECT_FALSE(db->insertSubscriptions(batch).has_value());
  EXPECT_EQ(ids(), (std::set<std::string>{"id-1"}));
  // Takes out the taken id at index 1. That id-2 now goes in shows the refused batch left nothing
  // behind, although id-2 stood ahead of the row that failed.
  batch.erase(batch.begin() + 1);
  ASSERT_TRUE(db->insertSubscriptions(batch).has_value());
  EXPECT_EQ(ids(), (std::set<std::string>{"id-1", "id-2", "id-3"}));
}

// Concurrent writers through two handles, as two processes would be: none
// waits forever or fails for the others' sake, and a failing one fails alone.
TEST_P(StoreTest, ConcurrentWritersEachGetTheirOwnOutcome) {
  auto other = store.open().value();
  ASSERT_TRUE(db->insertSubscription({"taken", "london", "{}"}).has_value());
  std::vector<std::thread> threads;
  // The threads only count, and the totals are compared after the joins. Both counters are atomic
  // because all eight threads may add to them.
  std::atomic<int> failures{0};
  std::atomic<int> refusedTaken{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Odd threads share db and even ones share other, so four threads use each handle at once,
      // besides the two handles competing with each other.
      auto& handle = (t % 2) ? db : other;
      for (int i = 0; i < 50; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (!handle->insertSubscription({id, "london", "{}"})) ++failures;
        if (!handle->lookupSubscriptionLocations(id)) ++failures;
        if (!handle->upsertSummary("london", id)) ++failures;
        // True for i = 0, 10, 20, 30 and 40, so each thread tries the taken id five times, which
        // makes the 8 * 5 refusals expected below.
        if (i % 10 == 0 && !handle->insertSubscription({"taken", "paris", "{}"})) ++refusedTaken;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(refusedTaken, 8 * 5);
  // 8 threads * 50 rows, plus the one taken at the start.
  EXPECT_EQ(db->countRows().value().subscriptions, 401u);
}

// More rows than one page of a streamed read: each comes once.
TEST_P(StoreTest, StreamsEveryRowOnce) {
  // Has to be a multiple of the batch size 5000: a batch is written only when full, so a remainder
  // would never reach the store.
  constexpr int kRows = 25000;
  std::vector<SubscriptionRow> batch;
  for (int i = 0; i < kRows; ++i) {
    batch.push_back({"id-" + std::to_string(i), "london", "{\"n\":" + std::to_string(i) + "}"});
    if (batch.size() == 5000) {
      ASSERT_TRUE(db->insertSubscriptions(batch).has_value());
      batch.clear();
    }
  }
  // The two counts work together: calls shows a row delivered twice, seen shows one left out. Both
  // equal kRows only if every row came exactly once.
  std::set<std::string> seen;
  std::size_t calls = 0;
  ASSERT_TRUE(db->forEachSubscription([&](const SubscriptionRowView& r) {
    ++calls;
    seen.emplace(r.id);
    // Cutting off "id-" leaves the row's number, so id-42 must carry {"n":42}. This catches an id
    // paired with another row's JSON.
    EXPECT_EQ(r.subscriptionJSON, "{\"n\":" + std::string(r.id.substr(3)) + "}");
  }));
  EXPECT_EQ(calls, std::size_t(kRows));
  EXPECT_EQ(seen.size(), std::size_t(kRows));
}

TEST_P(StoreTest, KeepsTheFiguresBesideTheText) {
  SummaryRow full{"Rain later.\n", "2025-05-13", "2025-05-13T06:00:04Z",
                  R"([{"time":"2025-05-13T06:00:00Z","temperature":8.1,"precipitation":null,"wind":3,"symbol":"rain"}])",
                  14.5, -0.25, 3.2, 11, "rain"};
  ASSERT_TRUE(db->upsertSummaryRow("london", full).has_value());
  // Shared by the single lookup and the scan, so both ways of reading must give the same row.
  // Numbers are compared exactly, and the hours as text, so the store may neither round nor
  // reformat them.
  auto check = [&](const SummaryRow& back) {
    EXPECT_EQ(back.summary, full.summary);
    EXPECT_EQ(back.day, full.day);
    EXPECT_EQ(back.madeAt, full.madeAt);
    EXPECT_EQ(back.hoursJSON, full.hoursJSON);
    EXPECT_EQ(back.highC, 14.5);
    EXPECT_EQ(back.lowC, -0.25);
    EXPECT_EQ(back.precipitationMM, 3.2);
    EXPECT_EQ(back.windMaxMS, 11);
    EXPECT_EQ(back.symbolCode, "rain");
  };
  check(db->lookupSummaryRow("london").value().value());
  ASSERT_TRUE(db->forEachSummary([&](std::string_view location, const SummaryRow& row) {
    EXPECT_EQ(location, "london");
    check(row);
  }));

  // A text stored alone replaces the figures too: they belonged to the old text.
  ASSERT_TRUE(db->upsertSummary("london", "Sunny.").has_value());
  auto plain = db->lookupSummaryRow("london").value().value();
  EXPECT_EQ(plain.summary, "Sunny.");
  EXPECT_EQ(plain.day, "");
  EXPECT_EQ(plain.highC, std::nullopt);
  EXPECT_EQ(plain.symbolCode, "");
  EXPECT_EQ(db->lookupSummaryRow("paris").value(), std::nullopt);
}

// A store of schema version 1, before the figure columns.
TEST_P(StoreTest, AnOlderStoreGetsTheFigureColumnsAndKeepsItsText) {
  // Let go of the handle before the table under it is dropped and made anew.
  db.reset();
  // Puts back the two-column table and sets the version to 1, so that the next open has an upgrade
  // to do.
  ASSERT_TRUE(store
                  .execute("DROP TABLE summaries; "
                           "CREATE TABLE summaries(location TEXT PRIMARY KEY, summary TEXT NOT NULL); "
                           "INSERT INTO summaries VALUES ('london', 'Grey and mild.'); "
                           "UPDATE schema_version SET version = 1;")
                  .has_value());
  for (int open = 0; open < 2; ++open) {  // the second open finds the columns there
    auto reopened = store.open();
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    auto row = (*reopened)->lookupSummaryRow("london").value();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->summary, "Grey and mild.");
    EXPECT_EQ(row->day, "");
    EXPECT_EQ(row->highC, std::nullopt);
    // Shows the added columns can be written as well as read. The second pass writes paris over
    // its own row, and london stays as it was.
    ASSERT_TRUE((*reopened)->upsertSummaryRow("paris", {"Dry.", "2025-05-13", "", "", 20, 10, 0, 4, "clearsky_day"}));
  }
}

// A store of schema version 2, from before replicas: PostgreSQL's gets the
// tables they share the work by, and only it coordinates at all.
TEST_P(StoreTest, AVersion2StoreIsBroughtToVersion3) {
  // This row is the one recipient the deliveries below must count.
  ASSERT_TRUE(db->insertSubscription({"id-1", "london", "{}"}).has_value());
  db.reset();
  bool postgres = GetParam() == Engine::postgres;
  // Undoes the upgrade by hand. PostgreSQL loses the tables and the index that version 3 brings;
  // for SQLite only the number changes.
  ASSERT_TRUE(store
                  .execute(postgres ? "DROP TABLE delivery_shards, deliveries, runs; "
                                      "DROP INDEX subscriptions_id_bytes; UPDATE schema_version SET version = 2;"
                                    : "UPDATE schema_version SET version = 2;")
                  .has_value());
  for (int open = 0; open < 2; ++open) {  // the second open finds it done
    auto reopened = store.open();
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    auto* coordination = (*reopened)->coordination();
    // coordination() returns null on SQLite, so callers have to test the pointer before using it.
    ASSERT_EQ(coordination != nullptr, postgres);
    if (postgres) {
      // The day differs in each pass, 2027-01-01 and then 2027-01-02, so the second open asks for
      // a delivery of its own instead of meeting the first one's.
      auto made = coordination->createDelivery({"london", "2027-01-0" + std::to_string(open + 1), "{}", 10});
      ASSERT_TRUE(made.has_value()) << made.error().message();
      EXPECT_EQ(made->recipients, 1u);
    }
  }
  auto reopened = store.open();
  ASSERT_TRUE(reopened.has_value());
  // The arrow reaches the shared_ptr inside the result, so this drops the handle; (*reopened)->
  // would reach the database.
  reopened->reset();
  ASSERT_TRUE(store.execute("UPDATE schema_version SET version = 4").has_value());
  auto newer = store.open();
  ASSERT_FALSE(newer.has_value());
  EXPECT_EQ(newer.error().message(), "schema version 4 is newer than this build's 3");
}

TEST_P(StoreTest, RefusesAStoreOfANewerSchema) {
  db.reset();
  ASSERT_TRUE(store.execute("UPDATE schema_version SET version = 99").has_value());
  auto opened = store.open();
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), "schema version 99 is newer than this build's 3");
  // Putting the number back is enough to open the store again, so the refused open did it no harm.
  ASSERT_TRUE(store.execute("UPDATE schema_version SET version = 3").has_value());
  EXPECT_TRUE(store.open().has_value());
}

// storeEngines() decides which engines the suite runs on, and engineName makes the suffix that
// tells their tests apart.
INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::ValuesIn(sunup::testing::storeEngines()),
                         sunup::testing::engineName);

#if SUNUP_WITH_POSTGRES
// DATABASE_URL as a URI over TCP or as libpq's key=value list over the Unix
// socket: the same database either way.
TEST(PostgresURLTest, AURIAndAKeyValueListNameTheSameDatabase) {
  auto server = sunup::testing::PostgresServer::shared();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto uri = (*server)->createDatabase();
  ASSERT_TRUE(uri.has_value()) << uri.error().message();
  auto byURI = openPostgres(*uri);
  ASSERT_TRUE(byURI.has_value()) << byURI.error().message();
  ASSERT_TRUE((*byURI)->upsertSummary("london", "Fair.").has_value());
  // The database's name is what follows the last slash of the URI, so this needs a URI with
  // nothing after the name.
  auto byList = openPostgres((*server)->socketConninfo(uri->substr(uri->rfind('/') + 1)));
  ASSERT_TRUE(byList.has_value()) << byList.error().message();
  EXPECT_EQ((*byList)->lookupSummary("london").value(), "Fair.");
}
#endif

}  // namespace
}  // namespace sunup::storage
