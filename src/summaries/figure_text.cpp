/*
 * Turns numbers and instants into display text. Whole-number figures go through one rounding
 * helper, and clock times take both their local time and their abbreviation from the given zone.
 */
#include "summaries/figure_text.h"

#include <cmath>
#include <cstdio>

namespace sunup::summaries {
namespace {

// Sunday comes first to match weekday::c_encoding, which counts from 0 for Sunday.
constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

int rounded(double v) {
  // lround takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3; as an integer, -0.4
  // becomes plain 0.
  long r = std::lround(v);
  return r == 0 ? 0 : static_cast<int>(r);
}

// "+04" → "GMT+4", "+0530" → "GMT+5:30", "-03" → "GMT-3"; names stay.
std::string readableAbbreviation(const std::string& abbrev) {
  if (abbrev.empty() || (abbrev[0] != '+' && abbrev[0] != '-')) return abbrev;
  std::string digits = abbrev.substr(1);
  // "+0530" splits into "05" and "30"; "+04" has no minutes and gets "00", which is left out
  // below.
  std::string hours = digits.substr(0, 2), minutes = digits.size() >= 4 ? digits.substr(2, 2) : "00";
  if (hours.size() == 2 && hours[0] == '0') hours.erase(0, 1);
  std::string out = "GMT" + std::string(1, abbrev[0]) + hours;
  if (minutes != "00") out += ":" + minutes;
  return out;
}

}  // namespace

int wholeDegrees(double celsius) { return rounded(celsius); }

std::string temperatureText(double celsius) {
  // Fahrenheit comes from the unrounded Celsius value: 9.4 gives 48.92 and so 49, while starting
  // from 9 would give 48.
  return std::to_string(rounded(celsius)) + "°C (" + std::to_string(rounded(celsius * 9 / 5 + 32)) + "°F)";
}

std::string rainText(double mm) {
  char buf[32];
  // Rounded before the format is chosen, so 2.96 becomes 3 and prints as "3 mm", not "3.0 mm".
  double tenths = std::round(mm * 10) / 10;
  if (tenths == std::floor(tenths)) {
    std::snprintf(buf, sizeof buf, "%.0f mm", tenths);
  } else {
    std::snprintf(buf, sizeof buf, "%.1f mm", tenths);
  }
  return buf;
}

std::string windText(double ms) { return std::to_string(rounded(ms)) + " m/s"; }

std::string dateText(date::year_month_day day) {
  date::weekday wd{date::sys_days(day)};
  // Months count from 1, the array from 0.
  return std::string(kWeekdays[wd.c_encoding()]) + " " + std::to_string(static_cast<unsigned>(day.day())) + " " +
         kMonths[static_cast<unsigned>(day.month()) - 1];
}

std::string clockText(const date::time_zone* zone, date::sys_seconds instant) {
  auto info = zone->get_info(instant);
  auto local = zone->to_local(instant);
  return date::format("%H:%M", local) + " " + readableAbbreviation(info.abbrev);
}

std::string hourText(const date::time_zone* zone, date::sys_seconds instant) {
  return date::format("%H", zone->to_local(instant));
}

}  // namespace sunup::summaries
