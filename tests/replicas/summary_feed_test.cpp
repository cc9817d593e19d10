#include "replicas/summary_feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "storage/open_database.h"
#include "summaries/day_figures.h"
#include "support/postgres_server.h"

namespace sunup::replicas {
namespace {

using namespace std::chrono_literals;
using testing::PostgresServer;

// Polls `done` until it holds or `limit` passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

storage::SummaryRow rowOf(const std::string& text) {
  storage::SummaryRow row;
  row.summary = text;
  row.day = "2025-05-13";
  row.madeAt = "2025-05-13T06:00:04Z";
  row.hoursJSON = "[]";
  row.lowC = 4;
  row.highC = 9;
  return row;
}

// A replica's view: its own connections to the database, its own store,
// and a feed between them.
struct Follower {
  std::shared_ptr<storage::Database> db;
  summaries::SummaryStore store{nullptr};
  std::atomic<int> deliveries{0};
  std::unique_ptr<SummaryFeed> feed;

  bool shows(const std::string& key, const std::string& text) const {
    auto record = store.get(key);
    return record && record->text == text;
  }
};

class SummaryFeedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(loadTimeZones(locations_).has_value());
    auto shared = PostgresServer::shared();
    ASSERT_TRUE(shared.has_value()) << shared.error().message();
    server_ = *shared;
  }

  // A database of its own on `server`, and a writer (another replica) on it.
  void useDatabase(PostgresServer& server) {
    auto uri = server.createDatabase();
    ASSERT_TRUE(uri.has_value()) << uri.error().message();
    uri_ = *uri;
    auto writer = storage::openPostgres(uri_);
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    writer_ = *writer;
  }

  std::unique_ptr<Follower> follow() {
    auto f = std::make_unique<Follower>();
    auto db = storage::openPostgres(uri_);
    EXPECT_TRUE(db.has_value()) << db.error().message();
    if (!db) return nullptr;
    f->db = *db;
    f->feed = std::make_unique<SummaryFeed>(*f->db, *f->db->coordination(), locations_, f->store,
                                            [p = f.get()] { ++p->deliveries; });
    EXPECT_TRUE(f->feed->start().has_value());
    return f;
  }

  Catalogue locations_ = supportedLocations();
  PostgresServer* server_ = nullptr;
  std::string uri_;
  std::shared_ptr<storage::Database> writer_;
};

// What another replica stores is shown here at once, page and figures; a
// row of a place outside the catalogue is not.
TEST_F(SummaryFeedTest, ShowsWhatAnotherReplicaStores) {
  useDatabase(*server_);
  ASSERT_TRUE(writer_->upsertSummaryRow("paris", rowOf("Stored before the feed began.\n")).has_value());
  auto f = follow();
  ASSERT_TRUE(f);
  // Read on start: nothing told it of this one.
  ASSERT_TRUE(eventually([&] { return f->shows("paris", "Stored before the feed began.\n"); }, 10s));

  for (const char* text : {"Sunny in London.\n", "Rain later in London.\n"}) {
    ASSERT_TRUE(writer_->upsertSummaryRow("atlantis", rowOf("Not a city of ours.\n")).has_value());
    ASSERT_TRUE(writer_->upsertSummaryRow("london", rowOf(text)).has_value());
    // Heard, not polled for: well within a second on an idle machine.
    ASSERT_TRUE(eventually([&] { return f->shows("london", text); }, 3s)) << text;
  }
  auto record = f->store.get("london");
  ASSERT_TRUE(record->figures);
  EXPECT_EQ(summaries::utcText(record->figures->madeAt), "2025-05-13T06:00:04Z");
  EXPECT_EQ(record->figures->high, 9);
  EXPECT_FALSE(f->store.get("atlantis"));
}

// A delivery made anywhere wakes this replica's sender.
TEST_F(SummaryFeedTest, ADeliveryMadeWakesTheSender) {
  useDatabase(*server_);
  auto f = follow();
  ASSERT_TRUE(f);
  // Once listening: the summary is heard.
  ASSERT_TRUE(writer_->upsertSummaryRow("london", rowOf("Fog.\n")).has_value());
  ASSERT_TRUE(eventually([&] { return f->shows("london", "Fog.\n"); }, 10s));
  auto created = writer_->coordination()->createDelivery({"london", "2025-05-13", "{}", 2000});
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_TRUE(eventually([&] { return f->deliveries.load() > 0; }, 10s));
}

// What was missed while the connection was down is read when it is back.
TEST_F(SummaryFeedTest, ReadsEverySummaryAgainAfterTheServerRestarts) {
  auto own = PostgresServer::start();
  ASSERT_TRUE(own.has_value()) << own.error().message();
  useDatabase(**own);
  auto f = follow();
  ASSERT_TRUE(f);
  ASSERT_TRUE(writer_->upsertSummaryRow("berlin", rowOf("Windy in Berlin.\n")).has_value());
  ASSERT_TRUE(eventually([&] { return f->shows("berlin", "Windy in Berlin.\n"); }, 10s));

  // Written behind the store's back, so announced to no one; then one that
  // is announced, heard after it: the first is not shown, so nothing but a
  // new read can bring it.
  const std::string database = uri_.substr(uri_.rfind('/') + 1);
  auto silent = (**own).psql(database, "INSERT INTO summaries(location, summary) VALUES ('tokyo', 'Clear in Tokyo.')");
  ASSERT_TRUE(silent.has_value()) << silent.error().message();
  ASSERT_TRUE(writer_->upsertSummaryRow("berlin", rowOf("Calm in Berlin.\n")).has_value());
  ASSERT_TRUE(eventually([&] { return f->shows("berlin", "Calm in Berlin.\n"); }, 10s));
  EXPECT_FALSE(f->store.get("tokyo"));

  ASSERT_TRUE((**own).stop().has_value());
  ASSERT_TRUE((**own).restart().has_value());
  EXPECT_TRUE(eventually([&] { return f->shows("tokyo", "Clear in Tokyo."); }, 20s));
  // And it follows changes again.
  EXPECT_TRUE(eventually([&] { return writer_->upsertSummaryRow("berlin", rowOf("Snow in Berlin.\n")).has_value(); },
                         20s));
  EXPECT_TRUE(eventually([&] { return f->shows("berlin", "Snow in Berlin.\n"); }, 10s));
  f->feed->stop();
}

}  // namespace
}  // namespace sunup::replicas
