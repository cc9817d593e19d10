/*
 * Finds a daily job's next run by stepping whole local days and converting each candidate to an
 * instant, until one lies after the given time.
 */
#include "summaries/run_times.h"

#include <date/date.h>
#include <date/tz.h>

namespace sunup::summaries {
namespace {

TimePoint atLocal(const date::time_zone* zone, date::local_days day, std::chrono::seconds timeOfDay) {
  return zone->to_sys(day + timeOfDay, date::choose::earliest);
}

date::local_days localDay(const date::time_zone* zone, TimePoint t) {
  return date::floor<date::days>(zone->to_local(t));
}

}  // namespace

TimePoint firstRunAfter(const date::time_zone* zone, std::chrono::seconds timeOfDay, TimePoint after) {
  auto day = localDay(zone, after);
  TimePoint run = atLocal(zone, day, timeOfDay);
  while (run <= after) {
    day += date::days(1);
    run = atLocal(zone, day, timeOfDay);
  }
  return run;
}

TimePoint followingRun(const date::time_zone* zone, std::chrono::seconds timeOfDay, int everyDays,
                       TimePoint scheduled, TimePoint now) {
  // A step of zero or less would keep the loop below from advancing, so it is raised to one day.
  const date::days step(everyDays < 1 ? 1 : everyDays);
  auto day = localDay(zone, scheduled) + step;
  TimePoint run = atLocal(zone, day, timeOfDay);
  // With a step of 2, a run scheduled on the 1st and `now` late on the 4th, the 3rd is passed over
  // and the 5th returned.
  while (run <= now) {
    day += step;
    run = atLocal(zone, day, timeOfDay);
  }
  return run;
}

}  // namespace sunup::summaries
