/*
 * Checks the metrics text by feeding events to a Metrics object and searching the result of text()
 * for complete lines in the Prometheus style. Counters add up over events, gauges show their
 * latest value, and the fan-out histogram has cumulative buckets. Series with a fixed set of
 * labels are there from the start, while those labelled by location or push origin appear only
 * once something has happened for them.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace sunup {
namespace {

// The newlines on both sides force a match of the whole line, so an expected value of 1 is not
// satisfied by 12. The very first line of the text can never match, as no newline precedes it.
bool hasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsTest, AnswersCountByStatusClass) {
  Metrics m;
  const std::pair<int, const char*> answers[] = {
      {100, "1xx"}, {200, "2xx"}, {204, "2xx"}, {301, "3xx"}, {399, "3xx"}, {404, "4xx"},
      {405, "4xx"}, {431, "4xx"}, {500, "5xx"}, {599, "5xx"}, {600, "other"}, {999, "other"}};
  // Expected counts are tallied from the same table, since several statuses share a class: 404,
  // 405 and 431 make three for "4xx", while 600 and 999 both fall under "other".
  std::map<std::string, int> want;
  for (const auto& [status, cls] : answers) {
    m.httpAnswered(status);
    ++want[cls];
  }
  std::string text = m.text();
  for (const auto& [cls, n] : want)
    EXPECT_TRUE(hasLine(text, "sunup_http_responses_total{class=\"" + cls + "\"} " + std::to_string(n))) << cls << "\n" << text;
}

TEST(MetricsTest, ZerosBeforeAnyEvent) {
  std::string text = Metrics().text();
  for (const char* line :
       {"sunup_push_messages_total{result=\"sent\"} 0", "sunup_push_messages_total{result=\"gone\"} 0",
        "sunup_push_messages_total{result=\"failed\"} 0", "sunup_http_responses_total{class=\"2xx\"} 0",
        "sunup_registrations_stored 0", "sunup_http_open_connections 0", "sunup_run_claims_held 0",
        "sunup_shards_claimed_total 0", "sunup_shards_completed_total 0", "sunup_shards_taken_over_total 0"})
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  // No location has a series before its first update or fan-out.
  EXPECT_EQ(text.find("location="), std::string::npos) << text;
}

TEST(MetricsTest, LabelsFollowTheEvents) {
  Metrics m;
  m.summaryUpdated("london", Metrics::UpdateResult::success);
  m.summaryUpdated("london", Metrics::UpdateResult::success);
  m.summaryUpdated("london", Metrics::UpdateResult::generationFailed);
  m.summaryUpdated("paris", Metrics::UpdateResult::forecastFailed);
  m.summarySucceededAt("london", std::chrono::system_clock::time_point(std::chrono::seconds(1767168000)));
  m.pushAnswered(Metrics::PushResult::sent);
  m.pushAnswered(Metrics::PushResult::gone);
  m.pushAnswered(Metrics::PushResult::gone);
  // 70 ms lies between the 0.05 s and 0.1 s bounds, so the first of these buckets stays at 0 and
  // the second shows 1.
  m.fanOutTook("london", std::chrono::milliseconds(70));
  m.connectionOpened();
  m.connectionOpened();
  m.connectionClosed();
  m.setRegistrationsStored(7);
  // A gauge is replaced, not added to: after 3 and then 2 the text must show 2.
  m.setRunClaimsHeld(3);
  m.setRunClaimsHeld(2);
  // The flag marks a shard taken over. Such a claim counts in both totals, so these three calls
  // give 3 claimed and 1 taken over.
  m.shardClaimed(false);
  m.shardClaimed(true);
  m.shardClaimed(false);
  m.shardCompleted();
  std::string text = m.text();
  for (const char* line : {
           "sunup_summary_updates_total{location=\"london\",result=\"success\"} 2",
           "sunup_summary_updates_total{location=\"london\",result=\"generation_failed\"} 1",
           "sunup_summary_updates_total{location=\"paris\",result=\"forecast_failed\"} 1",
           "sunup_summary_last_success_timestamp_seconds{location=\"london\"} 1767168000",
           "sunup_push_messages_total{result=\"sent\"} 1",
           "sunup_push_messages_total{result=\"gone\"} 2",
           "sunup_push_messages_total{result=\"failed\"} 0",
           "sunup_fanout_duration_seconds_count{location=\"london\"} 1",
           "sunup_fanout_duration_seconds_bucket{location=\"london\",le=\"0.05\"} 0",
           "sunup_fanout_duration_seconds_bucket{location=\"london\",le=\"0.1\"} 1",
           "sunup_http_open_connections 1",
           "sunup_registrations_stored 7",
           "sunup_run_claims_held 2",
           "sunup_shards_claimed_total 3",
           "sunup_shards_taken_over_total 1",
           "sunup_shards_completed_total 1",
       })
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  // Paris only had a failed forecast, so it must have no last-success series at all, not one with
  // the value 0.
  EXPECT_EQ(text.find("summary_last_success_timestamp_seconds{location=\"paris\"}"), std::string::npos);
}

}  // namespace
}  // namespace sunup

namespace sunup {
namespace {

TEST(MetricsTest, PushOriginsPastTheCapShareOneLabel) {
  Metrics m;
  // Three origins more than the cap: the first kMaxPushOrigins get their own label, and the last
  // three share "other", which therefore shows 3 opened connections.
  for (std::size_t i = 0; i < Metrics::kMaxPushOrigins + 3; ++i) {
    auto& o = m.pushOrigin("https://push" + std::to_string(i) + ".example:443");
    o.connectionOpened();
    // Only the first origin gets the other events, so its lines can be checked for each kind of
    // figure. Its second connection is opened after the cap is reached, which shows that a known
    // origin is still found then.
    if (i == 0) {
      o.goAwayReceived();
      o.streamRefused();
      o.streamRefused();
      o.setInFlightBound(4000);
    }
  }
  // The same origin again is the same figures.
  m.pushOrigin("https://push0.example:443").connectionOpened();
  std::string text = m.text();
  for (const char* line : {
           "sunup_push_connections_opened_total{origin=\"https://push0.example:443\"} 2",
           "sunup_push_goaways_total{origin=\"https://push0.example:443\"} 1",
           "sunup_push_streams_refused_total{origin=\"https://push0.example:443\"} 2",
           "sunup_push_in_flight_bound{origin=\"https://push0.example:443\"} 4000",
           "sunup_push_connections_opened_total{origin=\"other\"} 3",
       })
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  // Indexes start at 0, so the last origin with its own label is kMaxPushOrigins - 1. The next
  // index must not appear anywhere in the text.
  const std::string last = "push" + std::to_string(Metrics::kMaxPushOrigins - 1) + ".example";
  EXPECT_NE(text.find(last), std::string::npos);
  EXPECT_EQ(text.find("push" + std::to_string(Metrics::kMaxPushOrigins) + ".example"), std::string::npos);
}

}  // namespace
}  // namespace sunup
