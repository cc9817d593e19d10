/*
 * Opens SQLite files in a temporary directory through openSQLite and checks what is particular to
 * that engine: the journal mode, the upgrade of an old file and the wording of errors. Where a
 * test needs a file the store would not make, or a look at one from outside, it uses the sqlite3
 * library directly and closes that handle before going on.
 */
#include "storage/open_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>


#include "support/temp_dir.h"

namespace sunup::storage {
namespace {

using sunup::testing::TempDir;

std::string uriIn(const TempDir& dir) { return "file:" + dir.file("data.sqlite"); }

// The journal mode is stored in the file.
TEST(SQLiteDatabaseTest, UsesTheWriteAheadLog) {
  TempDir dir;
  ASSERT_TRUE(openSQLite(uriIn(dir)).has_value());
  sqlite3* raw = nullptr;
  // A plain connection that sets no mode of its own, so the answer can only come from the file.
  ASSERT_EQ(sqlite3_open(dir.file("data.sqlite").c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "PRAGMA journal_mode;", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "wal");
  sqlite3_finalize(st);
  sqlite3_close(raw);
}

// The summaries table as the first version made it, with one row, and no
// version table yet.
void makeFirstFormDatabase(const std::string& file) {
  sqlite3* raw = nullptr;
  // ASSERT macros need a void function, and a failure here returns from this helper alone, not
  // from the test that called it.
  ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE summaries(location TEXT PRIMARY KEY, summary TEXT NOT NULL);"
                         "INSERT INTO summaries VALUES ('london', 'Grey and mild.');",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
}

TEST(SQLiteDatabaseTest, AFileOfTheFirstFormGetsTheFigureColumnsAndKeepsItsText) {
  TempDir dir;
  makeFirstFormDatabase(dir.file("data.sqlite"));
  for (int open = 0; open < 2; ++open) {  // the second open finds the columns there
    auto db = openSQLite(uriIn(dir));
    ASSERT_TRUE(db.has_value()) << db.error().message();
    auto row = (*db)->lookupSummaryRow("london").value();
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->summary, "Grey and mild.");
    // Columns added to an old row have no values: texts read back as empty and numbers as nullopt,
    // so a missing figure is not mistaken for zero.
    EXPECT_EQ(row->day, "");
    EXPECT_EQ(row->hoursJSON, "");
    EXPECT_EQ(row->highC, std::nullopt);
    EXPECT_EQ(row->windMaxMS, std::nullopt);
  }
}

TEST(SQLiteDatabaseTest, ReportsTheEnginesReason) {
  TempDir dir;
  ::mkdir(dir.file("ro").c_str(), 0555);
  // Root may write despite the directory's 0555 mode, so the case would not fail for it. The
  // missing directory below fails for any user.
  if (::geteuid() != 0) {
    auto r = openSQLite("file:" + dir.file("ro/data.sqlite"));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "unable to open database file");
  }
  auto missingDir = openSQLite("file:" + dir.file("no/such/dir/data.sqlite"));
  ASSERT_FALSE(missingDir.has_value());
  EXPECT_EQ(missingDir.error().message(), "unable to open database file");

  // A table made earlier with other columns is left alone; statements then fail.
  {
    sqlite3* raw = nullptr;
    sqlite3_open(dir.file("old.sqlite").c_str(), &raw);
    sqlite3_exec(raw, "CREATE TABLE summaries(place TEXT, text TEXT);", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  auto db = openSQLite("file:" + dir.file("old.sqlite"));
  ASSERT_TRUE(db.has_value());
  auto up = (*db)->upsertSummary("london", "x");
  ASSERT_FALSE(up.has_value());
  // The message has to name the column the old table lacks.
  EXPECT_NE(up.error().message().find("location"), std::string::npos) << up.error().message();
}

}  // namespace
}  // namespace sunup::storage
