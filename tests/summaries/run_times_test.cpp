/*
 * Checks the two calculations behind the daily schedule: the first run after a start, and the run
 * that follows one already due. Both work on the wall clock of a time zone but take and return UTC
 * instants, so the tables give every time in UTC. The cases concentrate on the edges: the exact
 * second, the change to and from summer time, local dates that differ from the UTC date, and late
 * wake-ups.
 */
#include "summaries/run_times.h"

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

namespace sunup::summaries {
namespace {

using namespace std::chrono_literals;

// Builds an instant from UTC calendar fields. TimePoint is finer than a second, which lets a case
// add 500ms to the result.
TimePoint utc(int y, unsigned m, unsigned d, int h, int mi = 0, int s = 0) {
  return date::sys_days(date::year(y) / m / d) + std::chrono::hours(h) + std::chrono::minutes(mi) +
         std::chrono::seconds(s);
}

// A time of day on the local clock, counted from midnight, not a span between runs.
constexpr std::chrono::seconds kSeven = 7h;

TEST(RunTimesTest, FirstRunIsTheNextSevenStrictlyAfterTheStart) {
  struct Case {
    const char* name;
    const char* zone;
    // This bound is excluded: a start at exactly 07:00:00 waits for the next day.
    TimePoint after;
    // For Los Angeles, 17:00 UTC on 13 May is 10:00 local time, so the next seven is on 14 May, at
    // 14:00 UTC. For Tokyo, 18:00 UTC on 12 May is already 03:00 on the 13th, so the run comes
    // four hours later, still on the 12th in UTC.
    TimePoint want;
  } cases[] = {
      // London in May is UTC+1.
      {"06:59:59 runs a second later", "Europe/London", utc(2025, 5, 12, 5, 59, 59), utc(2025, 5, 12, 6)},
      {"07:00:00.5 runs the next day", "Europe/London", utc(2025, 5, 12, 6) + 500ms, utc(2025, 5, 13, 6)},
      {"exactly 07:00:00 runs the next day", "Europe/London", utc(2025, 5, 12, 6), utc(2025, 5, 13, 6)},
      {"07:00:01 runs the next day", "Europe/London", utc(2025, 5, 12, 6, 0, 1), utc(2025, 5, 13, 6)},
      {"winter time", "Europe/London", utc(2025, 1, 10, 6, 59, 59), utc(2025, 1, 10, 7)},
      {"started in the night summer time begins", "Europe/London", utc(2025, 3, 30, 0, 30), utc(2025, 3, 30, 6)},
      {"Los Angeles mid-morning", "America/Los_Angeles", utc(2025, 5, 13, 17), utc(2025, 5, 14, 14)},
      {"Los Angeles a second before local midnight", "America/Los_Angeles", utc(2025, 5, 14, 6, 59, 59),
       utc(2025, 5, 14, 14)},
      {"Tokyo, local date ahead of UTC", "Asia/Tokyo", utc(2025, 5, 12, 18), utc(2025, 5, 12, 22)},
      {"Tokyo just after seven", "Asia/Tokyo", utc(2025, 5, 12, 23, 30), utc(2025, 5, 13, 22)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // locate_zone throws for an unknown name, so the cases need a time zone database with these
    // zones.
    EXPECT_EQ(firstRunAfter(date::locate_zone(c.zone), kSeven, c.after), c.want);
  }
}

TEST(RunTimesTest, FollowingRunIsSevenOnTheNextCalendarDay) {
  struct Case {
    const char* name;
    const char* zone;
    // Counts calendar days, not blocks of 24 hours.
    int everyDays;
    // The steps are counted from this due time, so waking three seconds late does not shift later
    // runs.
    TimePoint scheduled;
    TimePoint now;
    // Runs already past are skipped but the rhythm is kept. Every second day from 12 May gives 14
    // and 16 May; with now on 15 May, the 14th has gone and the 16th is wanted, not the 17th.
    TimePoint want;
  } cases[] = {
      {"an ordinary day", "Asia/Tokyo", 1, utc(2025, 5, 12, 22), utc(2025, 5, 12, 22), utc(2025, 5, 13, 22)},
      // 23 hours.
      {"London, summer time begins", "Europe/London", 1, utc(2025, 3, 29, 7), utc(2025, 3, 29, 7),
       utc(2025, 3, 30, 6)},
      // 25 hours.
      {"London, summer time ends", "Europe/London", 1, utc(2025, 10, 25, 6), utc(2025, 10, 25, 6),
       utc(2025, 10, 26, 7)},
      {"Los Angeles, daylight time begins", "America/Los_Angeles", 1, utc(2025, 3, 8, 15), utc(2025, 3, 8, 15),
       utc(2025, 3, 9, 14)},
      {"Los Angeles, daylight time ends", "America/Los_Angeles", 1, utc(2025, 11, 1, 14), utc(2025, 11, 1, 14),
       utc(2025, 11, 2, 15)},
      {"from the time due, not the time woken", "Europe/London", 1, utc(2025, 5, 12, 6), utc(2025, 5, 12, 6, 0, 3),
       utc(2025, 5, 13, 6)},
      {"held up two days: no runs made up", "Europe/London", 1, utc(2025, 5, 12, 6), utc(2025, 5, 14, 7),
       utc(2025, 5, 15, 6)},
      {"every second day", "Europe/London", 2, utc(2025, 5, 12, 6), utc(2025, 5, 12, 6), utc(2025, 5, 14, 6)},
      {"every second day, held up three days", "Europe/London", 2, utc(2025, 5, 12, 6), utc(2025, 5, 15, 6, 30),
       utc(2025, 5, 16, 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(followingRun(date::locate_zone(c.zone), kSeven, c.everyDays, c.scheduled, c.now), c.want);
  }
}

}  // namespace
}  // namespace sunup::summaries
