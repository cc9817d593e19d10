/*
 * Exercises the SQLite store on real files: rows and figures surviving a reopen, older tables
 * being extended, the engine's messages reaching the caller, and several writers sharing one file.
 * Each test makes its own temporary directory before it opens a handle, so the directory outlives
 * the handles. Where the store's interface cannot produce or show a state, the tests open the file
 * with the sqlite3 library directly. Lookups answer in two layers: the outer result says whether
 * the statement ran, the inner optional whether there was a row.
 */
#include "storage/database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <thread>

#include "support/temp_dir.h"

namespace sunup::storage {
namespace {

using sunup::testing::TempDir;

// The same directory gives the same URI each time, so opening it twice reaches one database.
std::string uriIn(const TempDir& dir) { return "file:" + dir.file("data.sqlite"); }

TEST(DatabaseTest, CreatesTablesAndKeepsRowsAcrossOpens) {
  TempDir dir;
  {
    // The handle lives only in this block, so what is read after it must have come from the file.
    auto db = Database::open(uriIn(dir));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_TRUE((*db)->insertSubscription("id-1", "london,paris", "{}").has_value());
    ASSERT_TRUE((*db)->upsertSummary("london", "old").has_value());
    // The second upsert replaces the first row, and the line end is kept as part of the text.
    ASSERT_TRUE((*db)->upsertSummary("london", "new\n").has_value());
  }
  auto db = Database::open(uriIn(dir));
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ((*db)->lookupSummary("london").value(), "new\n");
  EXPECT_EQ((*db)->lookupSummary("paris").value(), std::nullopt);
  auto rows = (*db)->scanSubscriptions().value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, "id-1");
  EXPECT_EQ(rows[0].locations, "london,paris");
  EXPECT_EQ(rows[0].subscriptionJson, "{}");
  EXPECT_EQ((*db)->lookupSubscriptionLocations("id-1").value(), "london,paris");
  EXPECT_EQ((*db)->lookupSubscriptionLocations("nope").value(), std::nullopt);
  EXPECT_EQ((*db)->lookupSubscriptionJson("id-1").value(), "{}");
  EXPECT_EQ((*db)->lookupSubscriptionJson("nope").value(), std::nullopt);
  // The argument order differs from the insert's: here the JSON comes first, then the locations,
  // and the id last.
  ASSERT_TRUE((*db)->updateSubscription("{\"a\":1}", "", "id-1").has_value());
  EXPECT_EQ((*db)->lookupSubscriptionLocations("id-1").value(), "");
  EXPECT_EQ((*db)->lookupSubscriptionJson("id-1").value(), "{\"a\":1}");
  EXPECT_EQ((*db)->deleteSubscription("id-1").value(), 1);
  // The count of rows removed is the answer; removing an id that is gone gives 0, not an error.
  EXPECT_EQ((*db)->deleteSubscription("id-1").value(), 0);

  // The journal mode is stored in the file.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("data.sqlite").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA journal_mode;", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  // The column text belongs to the statement, so it is compared before this; and sqlite3_close
  // refuses to close while a statement is still open.
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

TEST(DatabaseTest, ValuesAreBoundNotSpliced) {
  TempDir dir;
  auto db = Database::open(uriIn(dir)).value();
  // Pasted into the SQL text, this key would end the literal and drop the table; bound as a value,
  // it is stored and found again whole.
  std::string hostile = "x'); DROP TABLE summaries; --";
  ASSERT_TRUE(db->upsertSummary(hostile, "it's \"quoted\"").has_value());
  EXPECT_EQ(db->lookupSummary(hostile).value(), "it's \"quoted\"");
}

// The summaries table as the first version made it, with one row.
void makeFirstFormDatabase(const std::string& file) {
  sqlite3* raw = nullptr;
  // A failed ASSERT returns from this helper only; the calling test carries on.
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE summaries(location TEXT PRIMARY KEY, summary TEXT NOT NULL);"
                         "INSERT INTO summaries VALUES ('london', 'Grey and mild.');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
}

TEST(DatabaseTest, AnOlderDatabaseGetsTheFigureColumnsAndKeepsItsText) {
  TempDir dir;
  makeFirstFormDatabase(dir.file("data.sqlite"));
  for (int open = 0; open < 2; ++open) {  // the second open finds the columns there
    auto db = Database::open(uriIn(dir));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto row = (*db)->lookupSummaryRow("london").value();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->summary, "Grey and mild.");
    // Columns that the old row never had read as empty text, and missing numbers as no value
    // rather than 0.
    EXPECT_EQ(row->day, "");
    EXPECT_EQ(row->hoursJSON, "");
    EXPECT_EQ(row->highC, std::nullopt);
    EXPECT_EQ(row->windMaxMS, std::nullopt);
  }
}

TEST(DatabaseTest, KeepsTheFiguresBesideTheText) {
  TempDir dir;
  auto db = Database::open(uriIn(dir)).value();
  // After the hours come high, low, precipitation, strongest wind and symbol, in that order; five
  // different values make a swapped column show up below.
  SummaryRow full{"Rain later.\n", "2025-05-13", "2025-05-13T06:00:04Z",
                  R"([{"time":"2025-05-13T06:00:00Z","temperature":8.1,"precipitation":null,"wind":3,"symbol":"rain"}])",
                  14.5, -0.25, 3.2, 11, "rain"};
  ASSERT_TRUE(db->upsertSummaryRow("london", full).has_value());
  auto back = db->lookupSummaryRow("london").value().value();
  EXPECT_EQ(back.summary, full.summary);
  EXPECT_EQ(back.day, full.day);
  EXPECT_EQ(back.madeAt, full.madeAt);
  EXPECT_EQ(back.hoursJSON, full.hoursJSON);
  EXPECT_EQ(back.highC, 14.5);
  EXPECT_EQ(back.lowC, -0.25);
  // An exact comparison: 3.2 has no exact binary form, so this holds only if the very same double
  // comes back.
  EXPECT_EQ(back.precipitationMM, 3.2);
  EXPECT_EQ(back.windMaxMS, 11);
  EXPECT_EQ(back.symbolCode, "rain");

  // A text stored alone replaces the figures too: they belonged to the old text.
  ASSERT_TRUE(db->upsertSummary("london", "Sunny.").has_value());
  auto plain = db->lookupSummaryRow("london").value().value();
  EXPECT_EQ(plain.summary, "Sunny.");
  EXPECT_EQ(plain.day, "");
  EXPECT_EQ(plain.highC, std::nullopt);
  EXPECT_EQ(plain.symbolCode, "");
  EXPECT_EQ(db->lookupSummaryRow("paris").value(), std::nullopt);
}

TEST(DatabaseTest, ReportsTheEnginesReason) {
  TempDir dir;
  ::mkdir(dir.file("ro").c_str(), 0555);
  // Root may write despite the 0555 mode, so the case proves nothing there and is skipped.
  if (::geteuid() != 0) {
    auto r = Database::open("file:" + dir.file("ro/data.sqlite"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unable to open database file");
  }
  // Opening creates the file but not the directories above it.
  auto missingDir = Database::open("file:" + dir.file("no/such/dir/data.sqlite"));
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_EQ(missingDir.error().message(), "unable to open database file");

  // A table made earlier with other columns is left alone; statements then fail.
  {
    sqlite3* raw = nullptr;
    sqlite3_open(dir.file("old.sqlite").c_str(), &raw);
    sqlite3_exec(raw, "CREATE TABLE summaries(place TEXT, text TEXT);", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  auto db = Database::open("file:" + dir.file("old.sqlite"));
  // The mismatch does not show on opening; it comes up at the first statement that names a missing
  // column, and the message says which.
  ASSERT_TRUE(db.has_value());
  auto up = (*db)->upsertSummary("london", "x");
  ASSERT_FALSE(up.has_value());
  EXPECT_NE(up.error().message().find("location"), std::string::npos) << up.error().message();
}

// Two handles on one file stand for two processes: the busy timeout makes
// writers wait for each other instead of failing with "database is locked".
TEST(DatabaseTest, ConcurrentWritersWaitInsteadOfFailing) {
  TempDir dir;
  auto a = Database::open(uriIn(dir)).value();
  auto b = Database::open(uriIn(dir)).value();
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Four threads share each handle, so this covers both threads on one handle and handles
      // against each other.
      auto& db = (t % 2) ? a : b;
      for (int i = 0; i < 50; ++i) {
        // Ids such as "3-17" are unique to a thread and step, so no insert can fail as a
        // duplicate; the London summary is the one row they all fight over.
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (!db->insertSubscription(id, "london", "{}")) ++failures;
        if (!db->lookupSubscriptionLocations(id)) ++failures;
        if (!db->upsertSummary("london", id)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // 8 threads times 50 rows, read through one handle though half were written through the other.
  EXPECT_EQ(a->scanSubscriptions().value().size(), 400u);
}

}  // namespace
}  // namespace sunup::storage
