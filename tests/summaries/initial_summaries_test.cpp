#include "summaries/updater.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/log_capture.h"
#include "support/standin.h"
#include "support/summary_state.h"

namespace sunup::summaries {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::PublishRecorder;
using testing::StandIn;
using testing::TempDir;

class InitialSummariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(forecast.baseURL().empty());
    ASSERT_FALSE(gemini.baseURL().empty());
    // Floored because %T prints a fraction of a second for a finer time type, which would spoil
    // the plain form ending in Z.
    const auto now = date::floor<std::chrono::seconds>(testing::fixedNow());
    forecast.setMode({{"mode", "ok"}, {"now", date::format("%FT%TZ", now)}});
  }

  // A test that needs an older summaries table passes its SQL in dbSetup. States made here share
  // dir, so each test makes just one.
  std::unique_ptr<testing::SummaryRig> makeState(const std::string& dbSetup = "") {
    testing::SummaryStateOptions o;
    o.forecastBase = forecast.baseURL();
    o.geminiBase = gemini.baseURL();
    o.dbSetup = dbSetup;
    return testing::makeSummaryState(dir, o);
  }

  // rfind with position 0 can match only at the start of a line, which makes this a prefix test.
  static std::size_t count(const std::vector<std::string>& lines, const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  StandIn forecast{"forecast"};
  StandIn gemini{"gemini"};
  TempDir dir;
};

TEST_F(InitialSummariesTest, EmptyDatabaseGeneratesEveryLocationAtOnce) {
  auto state = makeState();
  ASSERT_EQ(state->locations.size(), 13u);
  // Start-up never pushes, even to a registered location.
  PublishRecorder queue(*state, "london");
  // One second per answer makes the timing telling: thirteen in a row would need at least 13 s,
  // well over the 6 s allowed below.
  gemini.setMode({{"mode", "ok"}, {"delayMs", 1000}});

  LogCapture log;
  const auto began = std::chrono::steady_clock::now();
  state->updater().fetchInitialSummaries();
  const auto took = std::chrono::steady_clock::now() - began;

  EXPECT_FALSE(queue.stop());
  EXPECT_EQ(forecast.requests().size(), 13u);
  EXPECT_EQ(gemini.requests().size(), 13u);
  for (const auto& [key, location] : state->locations) {
    SCOPED_TRACE(key);
    auto record = state->updater().summaries().get(key);
    ASSERT_TRUE(record);
    // The generated text opens with its city's name, so answers swapped between parallel updates
    // would show up here.
    EXPECT_EQ(record->text.rfind(location->displayName, 0), 0u) << record->text;
    EXPECT_EQ(state->db->lookupSummary(key).value(), record->text);
  }
  // In parallel: every update has begun before the first one ends, and the
  // whole takes about one answer's delay rather than thirteen.
  auto lines = log.lines();
  // A start and an end line for each of 13 locations make 26; a warning from any of them would add
  // a line and fail the count.
  ASSERT_EQ(lines.size(), 26u);
  EXPECT_EQ(count({lines.begin(), lines.begin() + 13}, "INFO updating weather summary "), 13u);
  EXPECT_LT(took, 6s);
}

TEST_F(InitialSummariesTest, StoredSummariesMakeNoRequest) {
  auto state = makeState();
  for (const auto& [key, location] : state->locations) {
    // Only the database is filled, so the records found below must have been loaded from it by the
    // pass.
    ASSERT_TRUE(state->db->upsertSummary(key, "Stored for " + key + ".\n").has_value());
  }
  LogCapture log;
  state->updater().fetchInitialSummaries();
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_EQ(forecast.requests().size(), 0u);
  EXPECT_EQ(gemini.requests().size(), 0u);
  for (const auto& [key, location] : state->locations) {
    auto record = state->updater().summaries().get(key);
    ASSERT_TRUE(record) << key;
    EXPECT_EQ(record->text, "Stored for " + key + ".\n");
  }
}

// A database of the first form, without the figure columns, opens with its
// texts; a row stored with figures later brings them back at start-up.
TEST_F(InitialSummariesTest, AnOlderDatabaseStartsWithItsTextsAlone) {
  std::string setup = "CREATE TABLE summaries(location TEXT PRIMARY KEY, summary TEXT NOT NULL);";
  for (const auto& [key, location] : supportedLocations())
    setup += "INSERT INTO summaries VALUES ('" + key + "', 'Old text for " + key + ".');";
  auto state = makeState(setup);
  DayFigures day;
  day.day = date::year(2025) / 5 / 13;
  day.madeAt = date::floor<std::chrono::seconds>(testing::fixedNow());
  // A single hour keeps the expected totals plain: its 14.0 is also the day's high once addTotals
  // has run.
  day.hours = {{day.madeAt, 14.0, 0.5, 3.0, "rain"}};
  addTotals(day, state->locations.at("tokyo")->tz);
  ASSERT_TRUE(state->db->upsertSummaryRow("tokyo", summaryRow("New text.", day)).has_value());

  LogCapture log;
  state->updater().fetchInitialSummaries();
  EXPECT_EQ(log.lines(), std::vector<std::string>{});
  EXPECT_EQ(forecast.requests().size(), 0u);
  for (const auto& [key, location] : state->locations) {
    auto record = state->updater().summaries().get(key);
    ASSERT_TRUE(record) << key;
    if (key == "tokyo") continue;
    EXPECT_EQ(record->text, "Old text for " + key + ".");
    EXPECT_FALSE(record->figures.has_value()) << key;
  }
  auto tokyo = state->updater().summaries().get("tokyo");
  EXPECT_EQ(tokyo->text, "New text.");
  ASSERT_TRUE(tokyo->figures.has_value());
  EXPECT_EQ(tokyo->figures->high, 14.0);
  EXPECT_EQ(tokyo->figures->hours.size(), 1u);
}

TEST_F(InitialSummariesTest, EmptyStoredTextCountsAsMissing) {
  auto state = makeState();
  for (const auto& [key, location] : state->locations) {
    ASSERT_TRUE(state->db->upsertSummary(key, key == "paris" ? "" : "Stored.").has_value());
  }
  LogCapture log;
  state->updater().fetchInitialSummaries();
  // Comparing the whole log also shows that the other twelve locations were left alone.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO updating weather summary location=paris",
                                                   "INFO updated weather summary location=paris"}));
  auto fetched = forecast.requests();
  ASSERT_EQ(fetched.size(), 1u);
  EXPECT_EQ(fetched[0]["url"], "/weatherapi/locationforecast/2.0/compact?lat=48.864716&lon=2.349014");
  EXPECT_EQ(gemini.requests().size(), 1u);
  EXPECT_EQ(state->updater().summaries().get("paris")->text.rfind("Paris", 0), 0u);
  EXPECT_EQ(state->updater().summaries().get("london")->text, "Stored.");
}

TEST_F(InitialSummariesTest, FailedLookupIsLoggedAndTheSummaryGenerated) {
  // An older summaries table without the column the lookup reads.
  auto state = makeState("CREATE TABLE summaries(location TEXT PRIMARY KEY, text TEXT);");
  // extract lifts the map node out, so clear() does not touch it. With one location left the log
  // lines come in a fixed order, which parallel updates would not give.
  auto london = state->locations.extract("london");
  state->locations.clear();
  state->locations.insert(std::move(london));
  LogCapture log;
  state->updater().fetchInitialSummaries();
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("WARN unable to get cached weather summary location=london error=", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("summary"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "INFO updating weather summary location=london");
  // The table that broke the lookup breaks the write too, so the summary lives in memory only.
  EXPECT_EQ(lines[2].rfind("WARN unable to cache generated weather summary to db location=london", 0), 0u);
  EXPECT_EQ(lines[3], "INFO updated weather summary location=london");
  EXPECT_TRUE(state->updater().summaries().get("london"));
}

TEST_F(InitialSummariesTest, FailedGenerationLeavesNoSummaryAndReturns) {
  auto state = makeState();
  gemini.setMode({{"mode", "status"}, {"status", 500}});
  LogCapture log;
  state->updater().fetchInitialSummaries();
  // Each location fails by itself with one error; none keeps the others from being tried.
  EXPECT_EQ(count(log.lines(), "ERROR failed to generate weather summary "), 13u);
  for (const auto& [key, location] : state->locations) EXPECT_FALSE(state->updater().summaries().get(key)) << key;
}

}  // namespace
}  // namespace sunup::summaries
