/*
 * Draws a day's hourly figures as one SVG string. dayChartSVG first makes sure there is a
 * temperature to draw, then scalesFor fixes the ranges of time, temperature and rain, and the
 * append functions add their layers to the same string using those scales. SVG paints in document
 * order, so the order of the calls decides what lies on top.
 */
#include "http/site/day_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "summaries/figure_text.h"

namespace sunup::http {
namespace {

using summaries::DayFigures;
using summaries::HourFigures;

std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

// Maps the day's hours and values onto the plot.
struct Scales {
  date::sys_seconds start;
  double seconds = 3600;  // from the first hour's start to the last hour's end
  double tempLow = 0, tempHigh = 1;
  double rainTop = 2;

  // A day of 24 hours gives each hour 246 / 24 = 10.25 units, so the hour twelve hours after the
  // start begins at 34 + 123 = 157.
  double x(date::sys_seconds t) const {
    return kPlotLeft + (t - start).count() / seconds * (kPlotRight - kPlotLeft);
  }
  double hourWidth() const { return 3600 / seconds * (kPlotRight - kPlotLeft); }
  // SVG's y grows downwards, hence the subtraction: tempLow lands on kPlotBottom and tempHigh on
  // kPlotTop.
  double tempY(double c) const {
    return kPlotBottom - (c - tempLow) / (tempHigh - tempLow) * (kPlotBottom - kPlotTop);
  }
  double rainHeight(double mm) const { return std::min(mm, rainTop) / rainTop * (kPlotBottom - kPlotTop); }
};

// Needs at least one hour and one temperature, which dayChartSVG checks: front() and back() need
// the first, and without the second lo and hi would keep their starting values. The hours must be
// in order of time.
Scales scalesFor(const DayFigures& day) {
  Scales s;
  s.start = day.hours.front().time;
  s.seconds = std::max<double>(3600, (day.hours.back().time - s.start).count() + 3600);
  double lo = 1e9, hi = -1e9, rain = 0;
  for (const auto& h : day.hours) {
    if (h.temperature) lo = std::min(lo, *h.temperature), hi = std::max(hi, *h.temperature);
    if (h.precipitation) rain = std::max(rain, *h.precipitation);
  }
  // Whole degrees with a margin, and at least a few degrees of range, so a
  // flat day does not look like a storm.
  s.tempLow = std::floor(lo) - 1;
  // Temperatures from 11.4 to 18.2 give a scale of 10 to 20. A day at a steady 15 gives 14 to 19,
  // where the minimum range of 5 takes over; that range also keeps tempY from dividing by zero.
  s.tempHigh = std::max(std::ceil(hi) + 1, s.tempLow + 5);
  s.rainTop = std::max(2.0, std::ceil(rain));
  return s;
}

// The text goes in unescaped, so callers must pass only text without markup characters. y is the
// baseline, which is why labels beside a line are moved down by 5.
void appendText(std::string& out, double x, double y, const char* anchor, const std::string& text) {
  out += "<text class=\"chart-label\" x=\"" + num(x) + "\" y=\"" + num(y) + "\" text-anchor=\"" + anchor +
         "\" font-size=\"14\">" + text + "</text>";
}

void appendGrid(std::string& out, const Scales& s) {
  for (double c : {s.tempLow, s.tempHigh}) {
    double y = s.tempY(c);
    out += "<line class=\"chart-grid\" x1=\"" + std::to_string(kPlotLeft) + "\" x2=\"" + std::to_string(kPlotRight) +
           "\" y1=\"" + num(y) + "\" y2=\"" + num(y) + "\"/>";
    appendText(out, kPlotLeft - 4, y + 5, "end", std::to_string(summaries::wholeDegrees(c)) + "°");
  }
  appendText(out, kPlotRight + 4, kPlotTop + 5, "start", std::to_string(int(s.rainTop)) + " mm");
  appendText(out, kPlotRight + 4, kPlotBottom + 5, "start", "0");
}

void appendRain(std::string& out, const DayFigures& day, const Scales& s) {
  out += "<g class=\"chart-rain\">";
  // Bars are one unit narrower than the hour and start half a unit in, which leaves a gap between
  // neighbours. The floor of 1 keeps them visible when the hours are many.
  double width = std::max(1.0, s.hourWidth() - 1);
  for (const auto& h : day.hours) {
    if (!h.precipitation || *h.precipitation <= 0) continue;
    double height = s.rainHeight(*h.precipitation);
    out += "<rect x=\"" + num(s.x(h.time) + 0.5) + "\" y=\"" + num(kPlotBottom - height) + "\" width=\"" +
           num(width) + "\" height=\"" + num(height) + "\"/>";
  }
  out += "</g>";
}

// Each point sits in the middle of its hour. An hour without a temperature adds no point, so the
// line runs straight across the gap.
void appendTemperature(std::string& out, const DayFigures& day, const Scales& s) {
  std::string points;
  for (const auto& h : day.hours) {
    if (!h.temperature) continue;
    if (!points.empty()) points += ' ';
    points += num(s.x(h.time) + s.hourWidth() / 2) + "," + num(s.tempY(*h.temperature));
  }
  out += "<polyline class=\"chart-temperature\" fill=\"none\" points=\"" + points + "\"/>";
}

void appendHours(std::string& out, const DayFigures& day, const Scales& s, const date::time_zone* zone) {
  for (const auto& h : day.hours) {
    std::string hour = summaries::hourText(zone, h.time);
    // Chosen by the clock's hour and not by position in the list: "09" is drawn and "10" is
    // skipped, whatever hour the day starts with. This reads two digits from the start of
    // hourText's result.
    if ((hour[1] - '0' + (hour[0] - '0') * 10) % 3 != 0) continue;
    appendText(out, s.x(h.time) + s.hourWidth() / 2, kPlotBottom + 22, "middle", hour);
  }
}

}  // namespace

std::string dayChartSVG(const DayFigures& day, const date::time_zone* zone, std::string_view labelledBy) {
  bool anyTemperature = std::any_of(day.hours.begin(), day.hours.end(), [](const HourFigures& h) {
    return h.temperature.has_value();
  });
  // Also covers a day with no hours, since any_of is false on an empty list; scalesFor relies on
  // this return.
  if (!anyTemperature) return {};
  Scales s = scalesFor(day);
  std::string out = "<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " +
                    std::to_string(kChartWidth) + " " + std::to_string(kChartHeight) + "\" role=\"img\" " +
                    "aria-labelledby=\"" + std::string(labelledBy) + "\">";
  appendGrid(out, s);
  appendRain(out, day, s);
  // Added after the rain so that the line is painted over the bars.
  appendTemperature(out, day, s);
  appendHours(out, day, s, zone);
  out += "</svg>";
  return out;
}

}  // namespace sunup::http
