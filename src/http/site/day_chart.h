#pragma once

#include <date/tz.h>

#include <string>
#include <string_view>

#include "summaries/day_figures.h"

namespace sunup::http {

// The drawing area of the chart, in the SVG's own units: the whole picture
// is kChartWidth by kChartHeight, the plot within it leaves room for the
// labels of the hours below and of the scales at the sides.
inline constexpr int kChartWidth = 320;
inline constexpr int kChartHeight = 190;
inline constexpr int kPlotLeft = 34;
inline constexpr int kPlotRight = 280;
inline constexpr int kPlotTop = 12;
inline constexpr int kPlotBottom = 152;

// The day's hours as an inline SVG chart: a temperature line (one point per
// hour with a temperature) over rain bars, hours on `zone`'s clock every
// three hours, the temperature scale on the left and the rain scale on the
// right. Colours come from classes of style.css, so it follows the colour
// scheme and needs no style attribute. `labelledBy` is the id of the element
// that names it. Empty when no hour has a temperature.
std::string dayChartSVG(const summaries::DayFigures& day, const date::time_zone* zone, std::string_view labelledBy);

}  // namespace sunup::http
