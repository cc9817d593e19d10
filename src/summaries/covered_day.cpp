#include "summaries/covered_day.h"

namespace sunup::summaries {

date::year_month_day coveredDay(const date::time_zone* zone, date::sys_seconds now, bool lateStartRule) {
  auto today = date::floor<date::days>(zone->to_local(now));
  if (!lateStartRule) return date::year_month_day(today);
  // A midnight inside a daylight-saving gap is taken at the transition.
  auto midnight = zone->to_sys(today + date::days(1), date::choose::earliest);
  if (midnight - now < kLateStartHoursLeft) return date::year_month_day(today + date::days(1));
  return date::year_month_day(today);
}

}  // namespace sunup::summaries
