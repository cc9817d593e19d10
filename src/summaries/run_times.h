#pragma once

#include <chrono>

namespace date {
class time_zone;
}

namespace sunup::summaries {

// The run times of a daily job at a wall-clock time of day in one zone,
// computed from civil dates so that runs keep their local time across
// daylight-saving changes (23 or 25 hours apart on those days). A local time
// that falls into a gap is taken at the transition; in an overlap, the
// earlier of the two instants.

using TimePoint = std::chrono::system_clock::time_point;

// The first instant strictly after `after` at which `zone`'s clocks read
// `timeOfDay` (time since local midnight).
TimePoint firstRunAfter(const date::time_zone* zone, std::chrono::seconds timeOfDay, TimePoint after);

// The run that follows one scheduled for `scheduled`: `everyDays` calendar
// days later at `timeOfDay`, moved on by `everyDays` days at a time while it
// is not after `now`, so runs missed while the process was held up are
// dropped rather than made up.
TimePoint followingRun(const date::time_zone* zone, std::chrono::seconds timeOfDay, int everyDays,
                       TimePoint scheduled, TimePoint now);

}  // namespace sunup::summaries
