/*
 * Builds the HTML fragments that show one day's figures on a city's page and on the index. The
 * three public functions each take a DayFigures and put their fragment together from small
 * helpers, leaving out or dashing what the day lacks. Values reach the markup through escaped() or
 * as plain numbers, while the SVG from dayChartSVG is already markup and goes in as it is.
 */
#include "http/site/day_glance.h"

#include "http/site/day_chart.h"
#include "http/site/summary_page.h"
#include "http/site/weather_symbols.h"
#include "summaries/figure_text.h"

namespace sunup::http {
namespace {

using summaries::DayFigures;

std::string escaped(std::string_view text) {
  std::string out;
  appendEscapedHTML(out, text);
  return out;
}

// Gives nothing for a code without an image path. A code that has a path must have a name too,
// because symbolName's result is used unchecked. A decorative image gets an empty alt, which tells
// screen readers to skip it.
std::string symbolImage(std::string_view code, int size, std::string_view className, bool decorative) {
  auto path = symbolImagePath(code);
  if (!path) return {};
  std::string alt = decorative ? "" : escaped(*symbolName(code));
  return "<img class=\"" + std::string(className) + "\" src=\"" + *path + "\" alt=\"" + alt + "\" width=\"" +
         std::to_string(size) + "\" height=\"" + std::to_string(size) + "\">";
}

// Only the value is escaped; the term must be markup-ready, as the literals passed below are.
void appendFigure(std::string& out, std::string_view term, const std::string& value) {
  out += "<div><dt>" + std::string(term) + "</dt><dd>" + escaped(value) + "</dd></div>";
}

// The formatter is called only when there is a value, so it need not deal with a missing one.
std::string cell(const std::optional<double>& v, std::string (*text)(double)) {
  return v ? escaped(text(*v)) : "–";
}

std::string hourRows(const DayFigures& day, const date::time_zone* zone) {
  std::string rows;
  for (const auto& h : day.hours) {
    auto name = symbolName(h.symbol);
    // Keeps just the first five characters of the clock text, while the "Made at" line uses all of
    // it.
    rows += "<tr><th scope=\"row\">" + escaped(summaries::clockText(zone, h.time).substr(0, 5)) + "</th><td>" +
            cell(h.temperature, summaries::temperatureText) + "</td><td>" + cell(h.precipitation, summaries::rainText) +
            "</td><td>" + cell(h.wind, summaries::windText) + "</td><td>" +
            (name ? escaped(*name) : std::string("–")) + "</td></tr>";
  }
  return rows;
}

}  // namespace

std::string dayGlanceHTML(const DayFigures& day, const date::time_zone* zone) {
  std::string out = "<p class=\"day-date\">" + escaped(summaries::dateText(day.day)) + "</p>";
  out += "<p class=\"made-at\">Made at " + escaped(summaries::clockText(zone, day.madeAt)) + "</p>";
  // The date and the time made are shown even for a day without figures. A low on its own does not
  // open the block, as it is not among the values tested.
  if (!day.high && !day.precipitation && !day.wind) return out;
  out += "<div class=\"glance\">" + symbolImage(day.symbol, 72, "glance-symbol", false) +
         "<dl class=\"glance-figures\">";
  if (day.high) appendFigure(out, "High", summaries::temperatureText(*day.high));
  if (day.low) appendFigure(out, "Low", summaries::temperatureText(*day.low));
  if (day.precipitation) appendFigure(out, "Rain", summaries::rainText(*day.precipitation));
  if (day.wind) appendFigure(out, "Wind", "up to " + summaries::windText(*day.wind));
  out += "</dl></div>";
  return out;
}

std::string dayChartHTML(const DayFigures& day, const date::time_zone* zone, std::string_view cityName) {
  // The id given here must be the figcaption's id below, since the SVG takes its accessible name
  // from that element.
  std::string svg = dayChartSVG(day, zone, "chart-caption");
  // Without a chart the table is dropped too, even if some hours have rain or wind.
  if (svg.empty()) return {};
  std::string caption = "Temperature (line, °C) over rain (bars, mm), hour by hour on " + std::string(cityName) +
                        "'s clock";
  return "<figure class=\"day-chart\">" + svg + "<figcaption id=\"chart-caption\">" + escaped(caption) +
         "</figcaption><div class=\"visually-hidden\"><table><caption>Hourly figures</caption><thead><tr>"
         "<th scope=\"col\">Time</th><th scope=\"col\">Temperature</th><th scope=\"col\">Rain</th>"
         "<th scope=\"col\">Wind</th><th scope=\"col\">Sky</th></tr></thead><tbody>" +
         hourRows(day, zone) + "</tbody></table></div></figure>";
}

// Needs both temperatures, or the row shows no symbol either. With 18 and 11 the eye sees "18°
// 11°", while a screen reader gets "high 18°, low 11°" from the hidden words.
std::string indexFiguresHTML(const DayFigures& day) {
  if (!day.high || !day.low) return {};
  return "<span class=\"city-figures\">" + symbolImage(day.symbol, 32, "city-symbol", false) +
         "<span class=\"city-temperatures\"><span class=\"visually-hidden\">high </span>" +
         std::to_string(summaries::wholeDegrees(*day.high)) + "°<span class=\"visually-hidden\">, low</span> " +
         std::to_string(summaries::wholeDegrees(*day.low)) + "°</span></span>";
}

}  // namespace sunup::http
