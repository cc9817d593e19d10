#pragma once

#include <date/date.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace sunup::summaries {

// The prompt text compiled into the executable: six instruction lines and
// four worked examples, with three "%v" placeholders (the date, then the
// display name twice) and no other per-cent sign.
std::string_view promptTemplate();

// The prompt for one location and day: `date` as 2025-05-13 in the first
// placeholder, `displayName` in the other two.
std::string fillPrompt(date::year_month_day date, std::string_view displayName);

// Fills the placeholders of `templ` in order with `values`; placeholders
// beyond the values are left as they are.
std::string fillPlaceholders(std::string_view templ, std::initializer_list<std::string_view> values);

// "2025-05-13".
std::string isoDate(date::year_month_day date);

}  // namespace sunup::summaries
