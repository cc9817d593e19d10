#pragma once

#include <date/date.h>
#include <date/tz.h>

#include <chrono>

namespace sunup::summaries {

// A summary made on start-up with less than this of the city's day left
// covers the next day: one made at 23:10 would otherwise describe one hour.
inline constexpr std::chrono::hours kLateStartHoursLeft{6};

// The local date a summary made at `now` covers: today in `zone`, or, when
// `lateStartRule` is set and fewer than kLateStartHoursLeft of today remain
// (until the next local midnight, so 23- and 25-hour days count true), the
// day after.
date::year_month_day coveredDay(const date::time_zone* zone, date::sys_seconds now, bool lateStartRule);

}  // namespace sunup::summaries
