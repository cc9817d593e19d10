#include "summaries/updater.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include "core/http_client.h"
#include "summaries/daily_scheduler.h"
#include "summaries/forecast.h"
#include "summaries/prompt.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/standin.h"
#include "support/summary_state.h"

namespace sunup::summaries {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::LogCapture;
using testing::PublishRecorder;
using testing::StandIn;
using testing::TempDir;

// Builds the smallest complete Gemini answer: one candidate whose content has one text part. The
// extra braces matter, since they make "parts" and "candidates" arrays of one object; with one
// pair fewer, the JSON library would build a plain object instead.
json answerWithText(const std::string& text) {
  json content = {{"parts", {{{"text", text}}}}, {"role", "model"}};
  return {{"candidates", {{{"content", content}, {"finishReason", "STOP"}}}}};
}

// Gives times in the form the forecast entries and the stored rows use, for example
// 2025-05-13T22:10:00Z. Without the floor, %T would add the clock's fraction of a second and the
// string comparisons would fail.
std::string isoUTC(std::chrono::system_clock::time_point t) {
  return date::format("%FT%TZ", date::floor<std::chrono::seconds>(t));
}

class UpdateSummaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(forecast.baseURL().empty());
    ASSERT_FALSE(gemini.baseURL().empty());
    // Only the starting mode. Tests that change the clock or the failure set it again for each
    // case.
    forecast.setMode({{"mode", "ok"}, {"now", isoUTC(testing::fixedNow())}});
  }

  // A state in a directory of its own, with the stand-ins' addresses unless
  // `o` names others.
  std::unique_ptr<testing::SummaryRig> makeState(testing::SummaryStateOptions o = {}) {
    if (o.forecastBase.empty()) o.forecastBase = forecast.baseURL();
    if (o.geminiBase.empty()) o.geminiBase = gemini.baseURL();
    // A new directory for each state keeps one case's stored rows out of the next case's database.
    // The fixture holds the directories until the test ends, so they outlast the states, which are
    // locals of the test body.
    dirs.push_back(std::make_unique<TempDir>());
    return testing::makeSummaryState(*dirs.back(), o);
  }

  // Fills only the first three options; the day, the late-start rule and the mayStore check keep
  // their defaults unless a test sets them afterwards. The key must be a known location, since
  // at() throws on any other.
  static UpdateOptions opts(testing::SummaryRig& state, const std::string& key, bool push) {
    return {key, state.locations.at(key), push};
  }

  StandIn forecast{"forecast"};
  StandIn gemini{"gemini"};
  std::vector<std::unique_ptr<TempDir>> dirs;
};

TEST_F(UpdateSummaryTest, StoresTheAnswerTextUnchanged) {
  struct Case {
    const char* name;
    json answer;
    std::string want;
  } cases[] = {
      {"closing line feed kept", answerWithText("Dry and sunny in London, 18°C (64°F).\n"),
       "Dry and sunny in London, 18°C (64°F).\n"},
      {"white space around the text kept", answerWithText("\n Mild in London. "), "\n Mild in London. "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = makeState();
    // An earlier text is stored first, so the check below proves that the row is replaced and not
    // merely inserted.
    ASSERT_TRUE(state->db->upsertSummary("london", "yesterday").has_value());
    gemini.setMode({{"mode", "raw"}, {"body", c.answer}});
    LogCapture log;
    state->updater().updateSummary(state->ctx, opts(*state, "london", false));
    // The full log is compared, so an unexpected warning about the database or the answer fails
    // the case too.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"INFO updating weather summary location=london",
                                                     "INFO updated weather summary location=london"}));
    EXPECT_EQ(state->db->lookupSummary("london").value(), c.want);
    auto record = state->updater().summaries().get("london");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->text, c.want);
  }
}

// The requests carry the location, today's entries and today's date as seen
// in the location's zone at the instant the update starts.
TEST_F(UpdateSummaryTest, RequestsCarryTodayInTheLocationsZone) {
  // The first two cases sit where the UTC date and the local date differ. In San Francisco 03:00
  // UTC on 14 May is 20:00 on the 13th, which leaves the hours 20 to 23, four entries ending at
  // 06:00 UTC. In Tokyo 16:00 UTC on the 12th is 01:00 on the 13th, which leaves 01 to 23, so 23
  // entries ending at 14:00 UTC.
  struct Case {
    const char* key;
    std::chrono::system_clock::time_point now;
    std::string query;
    std::string date;
    std::string name;
    std::size_t entries;  // the forecast starts at `now`'s hour
    std::string last;
  } cases[] = {
      {"sf", date::sys_days(date::year(2025) / 5 / 14) + 3h, "lat=37.77493&lon=-122.41942", "2025-05-13",
       "San Francisco", 4, "2025-05-14T06:00:00Z"},
      {"tokyo", date::sys_days(date::year(2025) / 5 / 12) + 16h, "lat=35.689487&lon=139.69171", "2025-05-13",
       "Tokyo", 23, "2025-05-13T14:00:00Z"},
      {"london", testing::fixedNow(), "lat=51.50735&lon=-0.127758", "2025-05-13", "London", 11,
       "2025-05-13T22:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto state = makeState();
    state->now = [t = c.now] { return t; };
    forecast.setMode({{"mode", "ok"}, {"now", isoUTC(c.now)}});
    forecast.clearRequests();
    gemini.clearRequests();
    LogCapture log;
    state->updater().updateSummary(state->ctx, opts(*state, c.key, false));

    auto fetched = forecast.requests();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_EQ(fetched[0]["url"], "/weatherapi/locationforecast/2.0/compact?" + c.query);
    EXPECT_EQ(fetched[0]["headers"]["user-agent"], state->metAPIUserAgent);

    auto generated = gemini.requests();
    ASSERT_EQ(generated.size(), 1u);
    // Two layers of JSON: the recorded body is a string to parse, and the forecast inside parts[1]
    // is again JSON held as text, parsed separately below. parts[0] is the prompt.
    auto parts = json::parse(generated[0]["body"].get<std::string>())["contents"][0]["parts"];
    ASSERT_EQ(parts.size(), 2u);
    const std::string prompt = parts[0]["text"];
    // Only the first line is compared. Its date follows the location's zone but the hour is a
    // fixed 7:00am, even for San Francisco, where the clock says 20:00.
    EXPECT_EQ(prompt.substr(0, prompt.find('\n')),
              "The current date and time is " + c.date +
                  " 7:00am. Provide a short summary of the weather forecast only for today in JSON in " + c.name +
                  " below.");
    EXPECT_NE(prompt.find("Mention " + c.name + " in the summary, but"), std::string::npos);
    auto entries = json::parse(parts[1]["text"].get<std::string>());
    ASSERT_EQ(entries.size(), c.entries);
    EXPECT_EQ(entries[0]["time"], isoUTC(c.now));
    EXPECT_EQ(entries.back()["time"], c.last);
    // The stand-in's own answer names the city of the prompt.
    auto record = state->updater().summaries().get(c.key);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->text.rfind(c.name, 0), 0u) << record->text;
  }
}

// At 23:10 in London a start-up summary covers the next day: its hours, its
// date in the prompt and in the stored figures. The daily run keeps its day.
TEST_F(UpdateSummaryTest, ALateStartUpCoversTheNextDay) {
  // London is on summer time, one hour ahead of UTC, so 22:10 UTC is 23:10 there.
  const auto now = date::sys_days(date::year(2025) / 5 / 13) + 22h + 10min;
  // With the rule on, the day runs from 00:00 to 23:00 London time on the 14th, which is 23:00 UTC
  // on the 13th to 22:00 UTC on the 14th: 24 entries. With it off, only the hour from 23:00 is
  // left of the 13th, a single entry at 22:00 UTC.
  struct Case {
    bool lateStartRule;
    std::string date;
    std::size_t entries;
    std::string first, last;
  } cases[] = {
      {true, "2025-05-14", 24, "2025-05-13T23:00:00Z", "2025-05-14T22:00:00Z"},
      {false, "2025-05-13", 1, "2025-05-13T22:00:00Z", "2025-05-13T22:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lateStartRule);
    auto state = makeState();
    state->now = [now] { return now; };
    forecast.setMode({{"mode", "ok"}, {"now", isoUTC(now)}});
    gemini.clearRequests();
    UpdateOptions o = opts(*state, "london", false);
    o.lateStartRule = c.lateStartRule;
    state->updater().updateSummary(state->ctx, o);

    auto generated = gemini.requests();
    ASSERT_EQ(generated.size(), 1u);
    auto parts = json::parse(generated[0]["body"].get<std::string>())["contents"][0]["parts"];
    const std::string prompt = parts[0]["text"];
    EXPECT_EQ(prompt.rfind("The current date and time is " + c.date + " 7:00am.", 0), 0u) << prompt;
    auto entries = json::parse(parts[1]["text"].get<std::string>());
    ASSERT_EQ(entries.size(), c.entries);
    EXPECT_EQ(entries.front()["time"], c.first);
    EXPECT_EQ(entries.back()["time"], c.last);

    auto row = state->db->lookupSummaryRow("london").value().value();
    EXPECT_EQ(row.day, c.date);
    // madeAt stays the real instant of the update, in UTC, even when the day covered is the next
    // one.
    EXPECT_EQ(row.madeAt, "2025-05-13T22:10:00Z");
    // The prompt, the row and the record in memory must all hold the same hours; a page built from
    // the figures would otherwise disagree with the text.
    EXPECT_EQ(json::parse(row.hoursJSON).size(), c.entries);
    auto record = state->updater().summaries().get("london");
    ASSERT_TRUE(record && record->figures);
    EXPECT_EQ(isoDate(record->figures->day), c.date);
    EXPECT_EQ(record->figures->hours.size(), c.entries);
  }
}

// What the update hands back is what the database and the store hold; a
// day fixed by the caller is the day covered, whatever the clock says; and
// a caller that may no longer store gets nothing stored, shown or pushed.
TEST_F(UpdateSummaryTest, TellsTheCallerWhatItStored) {
  const auto tomorrow = date::year_month_day(date::year(2025) / 5 / 14);
  struct Case {
    const char* name;
    std::optional<date::year_month_day> day;
    bool mayStore;
    std::string wantDay;  // empty: nothing made
  } cases[] = {
      {"today from the clock", std::nullopt, true, "2025-05-13"},
      {"a day fixed beforehand", tomorrow, true, "2025-05-14"},
      {"no longer allowed to store", std::nullopt, false, ""},
  };
  const std::string text = "Bright spells in London, 17°C (63°F).\n";
  gemini.setMode({{"mode", "raw"}, {"body", answerWithText(text)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = makeState();
    ASSERT_TRUE(state->db->upsertSummary("london", "yesterday\n").has_value());
    gemini.clearRequests();
    PublishRecorder queue(*state, "london");
    // Push is on in every case, so when nothing arrives in the last one, that is due to mayStore
    // and not to the options.
    UpdateOptions o = opts(*state, "london", true);
    o.day = c.day;
    int asked = 0;
    // Counts the calls as well as answering. The answer is asked for once per update, so a
    // caller's check that changes over time cannot let one step through and stop the next.
    o.mayStore = [&] { return ++asked, c.mayStore; };
    LogCapture log;
    auto updated = state->updater().updateSummary(state->ctx, o);
    EXPECT_EQ(asked, 1);
    // Holds for the refused case too: the text is generated and then dropped, so a refusal does
    // not save the Gemini request.
    ASSERT_EQ(gemini.requests().size(), 1u);
    if (c.wantDay.empty()) {
      EXPECT_FALSE(updated);
      EXPECT_FALSE(queue.stop());
      EXPECT_EQ(state->db->lookupSummary("london").value(), "yesterday\n");
      // Only the database was given yesterday's text, so the store in memory must still be empty
      // here.
      EXPECT_FALSE(state->updater().summaries().get("london"));
      EXPECT_EQ(log.lines().back().rfind("WARN dropped generated weather summary location=london", 0), 0u)
          << log.lines().back();
      continue;
    }
    ASSERT_TRUE(updated) << updated.error().message();
    EXPECT_EQ(queue.stop(), text);
    EXPECT_EQ(updated->text, text);
    EXPECT_EQ(isoDate(updated->day), c.wantDay);
    // True because the row was written. The text alone does not tell, since an update whose
    // database write fails also returns one.
    EXPECT_TRUE(updated->stored);
    ASSERT_TRUE(updated->figures);
    EXPECT_EQ(isoDate(updated->figures->day), c.wantDay);
    auto row = state->db->lookupSummaryRow("london").value().value();
    EXPECT_EQ(row.summary, text);
    EXPECT_EQ(row.day, c.wantDay);
    // The fixed day reaches the prompt as well: the second case asks about the 14th although the
    // clock is still on the 13th.
    auto prompt = json::parse(gemini.requests()[0]["body"].get<std::string>())["contents"][0]["parts"][0]["text"];
    EXPECT_EQ(prompt.get<std::string>().rfind("The current date and time is " + c.wantDay + " 7:00am.", 0), 0u);
  }
}

TEST_F(UpdateSummaryTest, EmptySeriesIsStillSummarised) {
  auto state = makeState();
  forecast.setMode({{"mode", "emptyseries"}});
  LogCapture log;
  state->updater().updateSummary(state->ctx, opts(*state, "london", false));
  auto generated = gemini.requests();
  ASSERT_EQ(generated.size(), 1u);
  auto parts = json::parse(generated[0]["body"].get<std::string>())["contents"][0]["parts"];
  // A series without entries is sent as an empty array. It differs from a missing or null series,
  // which ends the update as a decode failure before Gemini is asked.
  EXPECT_EQ(parts[1]["text"], "[]");
  EXPECT_TRUE(state->updater().summaries().get("london"));
  EXPECT_EQ(log.lines().back(), "INFO updated weather summary location=london");
}

TEST_F(UpdateSummaryTest, FailuresKeepThePreviousSummary) {
  // A port that was free a moment ago has no server behind it, so the connection fails at once and
  // no timeout is needed.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(testing::freePort());
  // A JSON body under status 404 or 500 counts as a failed query, while an HTML page or other text
  // that is not JSON counts as a failed decode. For Gemini, error statuses, unreadable bodies and
  // answers without usable text all end in the same "failed to generate" line, so only the error
  // text tells them apart.
  struct Case {
    const char* name;
    json forecastMode;
    json geminiMode;
    std::string forecastBase;
    bool cancelled;
    std::string wantLine;      // the ERROR line up to its error text
    // The two size cases lie just past their limits. 1 << 20 letters already fill the 1048576
    // bytes allowed for an answer, and the JSON around them goes over; 4 << 20 spaces and a
    // closing {} pass 4194304 bytes by at least two.
    std::string errorHolds;    // a piece of the error text
    // 1 when the forecast step passed and Gemini was asked, 0 when the update ended before that.
    // The same number picks the metrics label expected at the end of the loop.
    std::size_t wantGenerations;
  } cases[] = {
      {"Gemini 429", {{"mode", "ok"}}, {{"mode", "status"}, {"status", 429}}, "", false,
       "ERROR failed to generate weather summary location=london error=", "RESOURCE_EXHAUSTED", 1},
      {"Gemini 500", {{"mode", "ok"}}, {{"mode", "status"}, {"status", 500}}, "", false,
       "ERROR failed to generate weather summary location=london error=", "INTERNAL", 1},
      {"Gemini HTML error page", {{"mode", "ok"}}, {{"mode", "html"}}, "", false,
       "ERROR failed to generate weather summary location=london error=", "502 Bad Gateway", 1},
      {"Gemini success that is not JSON", {{"mode", "ok"}}, {{"mode", "notjson"}}, "", false,
       "ERROR failed to generate weather summary location=london error=", "Service temporarily unavailable", 1},
      {"Gemini without candidates", {{"mode", "ok"}}, {{"mode", "empty"}, {"kind", "nocandidates"}}, "", false,
       "ERROR failed to generate weather summary location=london error=", "held no text", 1},
      {"Gemini blocked prompt", {{"mode", "ok"}}, {{"mode", "empty"}, {"kind", "blocked"}}, "", false,
       "ERROR failed to generate weather summary location=london error=", "held no text", 1},
      {"Gemini only a function call", {{"mode", "ok"}}, {{"mode", "empty"}, {"kind", "nontext"}}, "", false,
       "ERROR failed to generate weather summary location=london error=", "held no text", 1},
      {"Gemini white space only", {{"mode", "ok"}}, {{"mode", "empty"}, {"kind", "blank"}}, "", false,
       "ERROR failed to generate weather summary location=london error=", "held no text", 1},
      {"Gemini answer over 1 MiB", {{"mode", "ok"}},
       {{"mode", "raw"}, {"body", answerWithText(std::string(1 << 20, 'x'))}}, "", false, "ERROR failed to generate weather summary location=london error=", "exceeds 1048576 bytes", 1},
      {"forecast 500 with a JSON error document", {{"mode", "status"}, {"status", 500}}, {{"mode", "ok"}}, "", false,
       "ERROR failed to query weather data location=london error=", "unexpected status 500 Internal Server Error", 0},
      {"forecast 404 with JSON", {{"mode", "noseries"}, {"status", 404}}, {{"mode", "ok"}}, "", false,
       "ERROR failed to query weather data location=london error=", "unexpected status 404", 0},
      {"forecast JSON without properties", {{"mode", "noseries"}}, {{"mode", "ok"}}, "", false,
       "ERROR failed to decode received weather data location=london error=", "no properties.timeseries array", 0},
      {"forecast series null", {{"mode", "raw"}, {"body", {{"properties", {{"timeseries", nullptr}}}}}},
       {{"mode", "ok"}}, "", false, "ERROR failed to decode received weather data location=london error=",
       "no properties.timeseries array", 0},
      {"forecast over 4 MiB", {{"mode", "raw"}, {"body", std::string(4 << 20, ' ') + "{}"}}, {{"mode", "ok"}}, "",
       false, "ERROR failed to query weather data location=london error=", "exceeds 4194304 bytes", 0},
      {"forecast not JSON", {{"mode", "notjson"}}, {{"mode", "ok"}}, "", false,
       "ERROR failed to decode received weather data location=london error=", "", 0},
      {"forecast HTML error page", {{"mode", "html"}}, {{"mode", "ok"}}, "", false,
       "ERROR failed to decode received weather data location=london error=", "", 0},
      {"forecast unreachable", {{"mode", "ok"}}, {{"mode", "ok"}}, unreachable, false,
       "ERROR failed to query weather data location=london error=", "127.0.0.1", 0},
      {"context cancelled", {{"mode", "ok"}}, {{"mode", "ok"}}, "", true,
       "ERROR failed to query weather data location=london error=", "context canceled", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SummaryStateOptions o;
    o.forecastBase = c.forecastBase;
    auto state = makeState(o);
    // A new set of counters for each case, so the count expected below is 1 and not a running
    // total.
    Metrics metrics;
    state->metrics = &metrics;
    ASSERT_TRUE(state->db->upsertSummary("london", "yesterday\n").has_value());
    // The database and the store in memory are filled separately, because the update writes to
    // both and each must be seen to keep its old text.
    state->updater().summaries().set("london", "yesterday\n");
    forecast.setMode(c.forecastMode);
    gemini.setMode(c.geminiMode);
    gemini.clearRequests();
    // The update gets a child context, so the cancelled case stops this one call without
    // cancelling the state's own context. It is cancelled before the update begins, and the
    // forecast query is the step that reports it.
    auto ctx = state->ctx->child();
    if (c.cancelled) ctx->cancel();

    PublishRecorder queue(*state, "london");
    LogCapture log;
    auto updated = state->updater().updateSummary(ctx, opts(*state, "london", true));
    EXPECT_FALSE(updated);
    EXPECT_FALSE(queue.stop());

    // The start line, the Gemini client's plain warnings if any, the error.
    auto lines = log.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "INFO updating weather summary location=london");
    // Leaves out the first and the last line, which have checks of their own. With just two lines
    // the loop does not run.
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("Warning: ", 0), 0u) << lines[i];
    EXPECT_EQ(lines.back().rfind(c.wantLine, 0), 0u) << lines.back();
    EXPECT_NE(lines.back().find(c.errorHolds), std::string::npos) << lines.back();
    EXPECT_EQ(gemini.requests().size(), c.wantGenerations);
    EXPECT_EQ(state->db->lookupSummary("london").value(), "yesterday\n");
    EXPECT_EQ(state->updater().summaries().get("london")->text, "yesterday\n");
    // Counted once, as the step that failed.
    const std::string counted = std::string("sunup_summary_updates_total{location=\"london\",result=\"") +
                                (c.wantGenerations ? "generation_failed" : "forecast_failed") + "\"} 1";
    EXPECT_NE(metrics.text().find(counted), std::string::npos) << metrics.text();
  }
}

TEST_F(UpdateSummaryTest, PeerThatNeverAnswersTimesOut) {
  struct Case {
    const char* name;
    bool forecastHangs;
    std::string wantLine;
  } cases[] = {
      {"forecast", true, "ERROR failed to query weather data location=london error="},
      {"Gemini", false, "ERROR failed to generate weather summary location=london error="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::SummaryStateOptions o;
    o.timeout = 500ms;
    auto state = makeState(o);
    const json hang = {{"mode", "hang"}};
    // Only one peer hangs while the other answers normally, so the error line must name the step
    // that really waited.
    forecast.setMode(c.forecastHangs ? hang : json{{"mode", "ok"}, {"now", isoUTC(testing::fixedNow())}});
    gemini.setMode(c.forecastHangs ? json{{"mode", "ok"}} : hang);
    LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    state->updater().updateSummary(state->ctx, opts(*state, "london", false));
    // A hang guard, not a speed goal: the limit is half a second.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 20s);
    auto lines = log.lines();
    // Just the start line and one error: a request that timed out adds no further line, such as a
    // notice of another try.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind(c.wantLine, 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find("timed out"), std::string::npos) << lines[1];
    EXPECT_FALSE(state->updater().summaries().get("london"));
  }
}

TEST_F(UpdateSummaryTest, HandsOnOnlyDailyUpdates) {
  // Whether anyone is registered is the push side's question (see the
  // publisher's tests): the updater hands on every daily summary.
  struct Case {
    const char* name;
    bool pushUpdate;
    bool wantHandOff;
  } cases[] = {
      {"daily update", true, true},
      {"start-up update", false, false},
  };
  const std::string text = "Showers in London, 14°C (57°F).\n";
  gemini.setMode({{"mode", "raw"}, {"body", answerWithText(text)}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = makeState();
    PublishRecorder queue(*state, "london");
    LogCapture log;
    state->updater().updateSummary(state->ctx, opts(*state, "london", c.pushUpdate));
    auto received = queue.stop();
    if (c.wantHandOff) {
      EXPECT_EQ(received, text);
      // Stored before it is handed over.
      EXPECT_EQ(queue.summaryAtTake, text);
    } else {
      EXPECT_FALSE(received);
    }
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "INFO updated weather summary location=london");
    EXPECT_EQ(state->updater().summaries().get("london")->text, text);
  }
}

TEST_F(UpdateSummaryTest, FailedUpsertStillStoresAndHandsOff) {
  // A summaries table made earlier with a further required column: the
  // upsert fails against it.
  testing::SummaryStateOptions o;
  // The extra column is NOT NULL and has no default, so an insert that does not name it breaks the
  // constraint. Reading still works because the summary column is there.
  o.dbSetup = "CREATE TABLE summaries(location TEXT PRIMARY KEY, summary TEXT NOT NULL, updated TEXT NOT NULL);";
  auto state = makeState(o);
  const std::string text = "Fog lifting by noon in London.\n";
  gemini.setMode({{"mode", "raw"}, {"body", answerWithText(text)}});
  PublishRecorder queue(*state, "london");
  LogCapture log;
  // The update counts as a success although the row was not written; stored is the only field
  // checked here that tells the caller so.
  auto updated = state->updater().updateSummary(state->ctx, opts(*state, "london", true));
  EXPECT_EQ(queue.stop(), text);
  ASSERT_TRUE(updated);
  EXPECT_FALSE(updated->stored);
  EXPECT_EQ(updated->text, text);

  auto lines = log.lines();
  // The warning stands between the start and the end line: the failed write is reported, then the
  // update goes on to finish normally.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "INFO updating weather summary location=london");
  EXPECT_EQ(lines[1].rfind("WARN unable to cache generated weather summary to db location=london error=", 0), 0u)
      << lines[1];
  EXPECT_NE(lines[1].find("NOT NULL"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "INFO updated weather summary location=london");
  EXPECT_EQ(state->updater().summaries().get("london")->text, text);
  // The lookup itself succeeds and finds no row, so the text would not survive a restart.
  EXPECT_EQ(state->db->lookupSummary("london").value(), std::nullopt);
}

// The daily job, run by its scheduler under a clock that jumps to 07:00.
TEST_F(UpdateSummaryTest, DailyRunWithoutWeatherOrTextKeepsThePageAndPushesNothing) {
  struct Case {
    const char* name;
    json forecastMode;
    json geminiMode;
  } cases[] = {
      {"forecast 500 with JSON", {{"mode", "status"}, {"status", 500}}, {{"mode", "ok"}}},
      {"forecast without properties", {{"mode", "noseries"}}, {{"mode", "ok"}}},
      {"Gemini blocked prompt", {{"mode", "ok"}}, {{"mode", "empty"}, {"kind", "blocked"}}},
      {"Gemini white space only", {{"mode", "ok"}}, {{"mode", "empty"}, {"kind", "blank"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = makeState();
    auto clock = std::make_shared<testing::FakeClock>(testing::fixedNow());
    // The state and the scheduler read the same clock, so the job sees the time the scheduler
    // jumped to and not the time the test began.
    state->now = [clock] { return clock->now(); };
    state->updater().summaries().set("london", "yesterday\n");
    // Keeps the record itself, not only its text. The comparison after the run is between
    // pointers, so replacing it with an equal copy would fail as well.
    const auto served = state->updater().summaries().get("london");
    forecast.setMode(c.forecastMode);
    gemini.setMode(c.geminiMode);
    PublishRecorder queue(*state, "london");
    LogCapture log;
    // Serves as a one-time signal between threads: the job cancels it and the test waits for that.
    auto ran = Context::background();
    {
      // The inner block makes the scheduler go away before the checks. Its job holds references to
      // state and ran, so it must not outlive this pass of the loop.
      auto scheduler = DailyScheduler::create(state->locations.at("london")->tz, clock).value();
      ASSERT_TRUE(scheduler->addJob(1, 7, 0, 0, [&](const Context::Ptr& jobCtx) {
        state->updater().updateSummary(jobCtx, opts(*state, "london", true));
        // Comes after updateSummary has returned, so once the wait ends the log and the store have
        // their final contents.
        ran->cancel();
      }));
      // Allowed before the start, and only once, so the clock makes a single jump and the job runs
      // for one morning rather than day after day.
      clock->allowWakes(1);
      scheduler->start();
      // 60 s of real time, a guard against a job that never runs; the fake clock has no part in
      // it.
      ASSERT_TRUE(ran->waitFor(60s));
    }
    // 07:00 in London the next day.
    EXPECT_EQ(clock->now(), date::sys_days(date::year(2025) / 5 / 14) + 6h);
    EXPECT_EQ(state->updater().summaries().get("london"), served);
    EXPECT_FALSE(queue.stop());
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // The update ends at its error, so no "updated" line may follow it.
    EXPECT_EQ(lines.back().rfind("ERROR ", 0), 0u) << lines.back();
  }
}

}  // namespace
}  // namespace sunup::summaries
