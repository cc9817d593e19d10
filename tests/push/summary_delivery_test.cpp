/*
 * Checks how long a push service may keep a weather summary, and the topic and urgency sent with
 * it. The lifetime runs from the given instant to the next local midnight, in whole seconds and
 * never under an hour. Instants are built in UTC and zones looked up by name, so the cases need a
 * time zone database that knows these rules.
 */
#include "push/summary_delivery.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

namespace sunup::push {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

TimePoint utc(int y, unsigned m, unsigned d, int h, int mi = 0, int s = 0) {
  return date::sys_days(date::year(y) / m / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

// The day's end has to come from the zone's rules, not from adding 24 hours. On 28 March 2027
// London's next midnight is 23:00 UTC, so 00:30 leaves 22 h 30 min. In Havana the clocks jump at
// 05:00 UTC from 00:00 to 01:00, so 01:00 UTC leaves 4 h.
TEST(SummaryDeliveryTest, TimeToLiveLastsUntilTheLocalDayEndsButAtLeastAnHour) {
  struct Case {
    const char* name;
    const char* zone;  // null: no zone
    TimePoint now;
    std::chrono::seconds want;
  } cases[] = {
      {"07:00 in a London summer", "Europe/London", utc(2027, 6, 10, 6), 17h},
      {"07:00 in a London winter", "Europe/London", utc(2027, 1, 12, 7), 17h},
      {"07:00 in Tokyo, a UTC day ahead", "Asia/Tokyo", utc(2027, 6, 9, 22), 17h},
      {"07:00 in Los Angeles", "America/Los_Angeles", utc(2027, 6, 10, 14), 17h},
      {"00:30 on the 23-hour day summer time begins", "Europe/London", utc(2027, 3, 28, 0, 30), 22h + 30min},
      {"07:00 on the day summer time begins", "Europe/London", utc(2027, 3, 28, 6), 17h},
      {"00:30 on the 25-hour day summer time ends", "Europe/London", utc(2027, 10, 30, 23, 30), 24h + 30min},
      {"07:00 on the day summer time ends", "Europe/London", utc(2027, 10, 31, 7), 17h},
      {"a midnight the clocks skip ends the day at the change", "America/Havana", utc(2027, 3, 14, 1), 4h},
      {"local midnight itself: the whole day", "Europe/Paris", utc(2027, 6, 9, 22), 24h},
      {"22:59:59", "Europe/Paris", utc(2027, 6, 10, 20, 59, 59), 1h + 1s},
      {"23:00 leaves the hour", "Europe/Paris", utc(2027, 6, 10, 21), 1h},
      {"23:30 still gets the hour", "Europe/Paris", utc(2027, 6, 10, 21, 30), 1h},
      {"a second before midnight still gets the hour", "Europe/Paris", utc(2027, 6, 10, 21, 59, 59), 1h},
      {"no zone counts as UTC", nullptr, utc(2027, 6, 10, 7), 17h},
      {"a fraction of a second is dropped", "Europe/London", utc(2027, 6, 10, 6) + 400ms, 17h - 1s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fraction is dropped from the time left: at 400 ms past seven, 16:59:59.6 remains and
    // becomes 17h - 1s.
    EXPECT_EQ(summaryTimeToLive(c.zone ? date::locate_zone(c.zone) : nullptr, c.now), c.want);
  }
}

TEST(SummaryDeliveryTest, TopicIsTheLocationAndUrgencyNormal) {
  Delivery d = summaryDelivery("london", date::locate_zone("Europe/London"), utc(2027, 6, 10, 6));
  // 06:00 UTC is 07:00 in London in June, and midnight there is 23:00 UTC.
  EXPECT_EQ(d.timeToLive, 17h);
  EXPECT_EQ(d.topic, "london");
  EXPECT_EQ(d.urgency, Urgency::normal);
}

}  // namespace
}  // namespace sunup::push
