#pragma once

#include <date/date.h>
#include <date/tz.h>

#include <string>

namespace sunup::summaries {

// The forms in which pages and notifications write a day's figures.

// Rounded to whole degrees, never "-0".
int wholeDegrees(double celsius);
// "9°C (48°F)", as the summaries write temperatures.
std::string temperatureText(double celsius);
// "3.2 mm", "0 mm".
std::string rainText(double millimetres);
// "6 m/s".
std::string windText(double metresPerSecond);
// "Friday 1 January".
std::string dateText(date::year_month_day day);
// "07:00 GMT", "07:00 JST", "07:00 GMT+4": the wall-clock time in `zone`
// with its abbreviation; zones whose abbreviation is only an offset ("+04")
// get it as "GMT" and the offset.
std::string clockText(const date::time_zone* zone, date::sys_seconds instant);
// The local hour as two digits: "07".
std::string hourText(const date::time_zone* zone, date::sys_seconds instant);

}  // namespace sunup::summaries
