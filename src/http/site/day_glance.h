#pragma once

#include <date/tz.h>

#include <string>
#include <string_view>

#include "summaries/day_figures.h"

namespace sunup::http {

// The pieces of markup that show a day's figures, each escaped where it
// holds text. Empty when there is nothing to show.

// Above the summary: the date covered, when the summary was made on the
// city's clock, the day's symbol, high and low, rain and strongest wind.
std::string dayGlanceHTML(const summaries::DayFigures& day, const date::time_zone* zone);

// Below it: the hourly chart with its caption, and the hours as a table
// that is read out rather than shown.
std::string dayChartHTML(const summaries::DayFigures& day, const date::time_zone* zone, std::string_view cityName);

// A city's row on the index page: the day's symbol and high and low.
std::string indexFiguresHTML(const summaries::DayFigures& day);

}  // namespace sunup::http
