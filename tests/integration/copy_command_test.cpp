// sunup -copy-sqlite-to-database as an operator runs it, into a real
// PostgreSQL database.
#include <gtest/gtest.h>

#include <map>

#include "storage/open_database.h"
#include "support/postgres_server.h"
#include "support/process.h"
#include "support/temp_dir.h"

#if SUNUP_WITH_POSTGRES

namespace sunup::testing {
namespace {

// Must stay a multiple of the batch size in fillSQLite(), which inserts only full batches: 100,000
// rows make ten of 10,000, and a remainder would never be written.
constexpr int kRows = 100'000;

// Pads the number to twelve digits, so 7 ends in 000000000007 and each row has a distinct id. The
// text is 36 characters long and fits the buffer with its closing null.
std::string idOf(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "0190a000-0000-7000-8000-%012d", i);
  return buf;
}

// data/data.sqlite with kRows registrations and two summaries.
void fillSQLite(const TempDir& dir) {
  std::filesystem::create_directories(dir.path() / "data");
  auto db = storage::openSQLite("file:" + dir.file("data/data.sqlite")).value();
  std::vector<storage::SubscriptionRow> batch;
  for (int i = 0; i < kRows; ++i) {
    // Every third row, starting with 0, names two locations, so the copy is also tried on a list
    // with a comma. The endpoint contains the row number, which makes each JSON text different and
    // exposes rows whose contents were swapped.
    batch.push_back({idOf(i), i % 3 ? "london" : "paris,rome",
                     "{\"endpoint\":\"https://push.example/" + std::to_string(i) + "\",\"keys\":{}}"});
    if (batch.size() == 10'000) {
      ASSERT_TRUE(db->insertSubscriptions(batch).has_value());
      batch.clear();
    }
  }
  ASSERT_TRUE(db->upsertSummaryRow("london", {"Grey.", "2025-05-13", "2025-05-13T06:00:04Z", "[]", 14.5, 8, 0.2,
                                              6, "cloudy"}));
  ASSERT_TRUE(db->upsertSummary("paris", "Sunny."));
}

// An empty url leaves DATABASE_URL out of the environment altogether instead of setting it to an
// empty value.
RunResult copy(const TempDir& dir, const std::string& url) {
  std::map<std::string, std::string> env = {{"PATH", "/usr/bin:/bin"}};
  if (!url.empty()) env["DATABASE_URL"] = url;
  return runProgram({SUNUP_BINARY, "-copy-sqlite-to-database"}, dir.path(), env, std::chrono::seconds(120));
}

TEST(CopyCommandTest, CopiesEveryRowOnceAndRefusesATargetWithRows) {
  auto server = PostgresServer::shared();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto url = (*server)->createDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().message();
  TempDir dir;
  fillSQLite(dir);

  auto first = copy(dir, *url);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "copied 100000 registrations and 2 summaries\n");

  auto to = storage::openPostgres(*url).value();
  auto from = storage::openSQLite("file:" + dir.file("data/data.sqlite")).value();
  // Keyed by id, the maps compare equal whatever order the two databases return their rows in. The
  // callbacks copy the fields into strings, because the maps are read after the iteration has
  // ended.
  std::map<std::string, std::pair<std::string, std::string>> want, got;
  ASSERT_TRUE(from->forEachSubscription([&](const storage::SubscriptionRowView& r) {
    want[std::string(r.id)] = {std::string(r.locations), std::string(r.subscriptionJSON)};
  }));
  ASSERT_TRUE(to->forEachSubscription([&](const storage::SubscriptionRowView& r) {
    got[std::string(r.id)] = {std::string(r.locations), std::string(r.subscriptionJSON)};
  }));
  EXPECT_EQ(got.size(), std::size_t(kRows));
  EXPECT_TRUE(got == want);
  // The two summaries were stored in different ways, london as a full row and paris as text only,
  // so both forms are looked up in the target.
  auto london = to->lookupSummaryRow("london").value().value();
  EXPECT_EQ(london.summary, "Grey.");
  EXPECT_EQ(london.highC, 14.5);
  EXPECT_EQ(london.symbolCode, "cloudy");
  EXPECT_EQ(to->lookupSummary("paris").value(), "Sunny.");

  // A second copy would merge: refused, and nothing changes.
  auto again = copy(dir, *url);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("failed to copy data/data.sqlite: the target already holds 100000 registrations and 2 "
                           "summaries; a copy goes only into an empty database"),
            std::string::npos)
      << again.err;
  // Counted in the target itself: the message alone would not show that the refused run had left
  // the rows as they were.
  EXPECT_EQ(to->countRows().value(), (storage::RowCounts{kRows, 2}));
}

TEST(CopyCommandTest, SaysWhatIsMissing) {
  TempDir dir;
  // The folder has no data file either, so this also fixes which of the two problems is reported:
  // the unset variable.
  auto noURL = copy(dir, "");
  EXPECT_EQ(noURL.status, 1);
  EXPECT_NE(noURL.err.find("DATABASE_URL is not set"), std::string::npos) << noURL.err;

  auto server = PostgresServer::shared();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto noFile = copy(dir, (*server)->tcpURI("postgres"));
  EXPECT_EQ(noFile.status, 1);
  EXPECT_NE(noFile.err.find("no data/data.sqlite in the working directory to copy"), std::string::npos) << noFile.err;
  // Opening a SQLite file can create it, so a failed run must not leave behind an empty data
  // folder that looks like a source.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
}

}  // namespace
}  // namespace sunup::testing

#endif
