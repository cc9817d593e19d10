/*
 * Tests the SVG chart of one day's weather by parsing it with expat and inspecting the elements,
 * not by comparing the whole text. A fixed London day with known gaps and rain goes into
 * dayChartSVG; the test then checks the line, the bars and the hour labels against the plot's
 * bounds. A second test covers days that give no chart at all.
 */
#include "http/site/day_chart.h"

#include <expat.h>
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <vector>

namespace sunup::http {
namespace {

using namespace date::literals;
using namespace std::chrono_literals;

struct Element {
  std::string name;
  std::map<std::string, std::string> attributes;
};

// Every element of an XML document as expat reads it, or the parser's error.
struct Parsed {
  std::vector<Element> elements;
  std::string error;
};

// Expat calls the handler at each start tag, in document order, so the root is the first element.
// The handler reaches the result through the user data pointer.
Parsed parseXML(const std::string& text) {
  Parsed out;
  XML_Parser p = XML_ParserCreate("UTF-8");
  XML_SetUserData(p, &out);
  XML_SetStartElementHandler(p, [](void* data, const XML_Char* name, const XML_Char** attrs) {
    Element e{name, {}};
    // Expat passes names and values alternately in one array that ends with a null.
    for (int i = 0; attrs[i]; i += 2) e.attributes[attrs[i]] = attrs[i + 1];
    static_cast<Parsed*>(data)->elements.push_back(std::move(e));
  });
  // The final 1 marks this as the last piece of input, so a document that is cut short is an error
  // too.
  if (XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_ERROR)
    out.error = XML_ErrorString(XML_GetErrorCode(p));
  XML_ParserFree(p);
  return out;
}

// Reads pairs such as "10,20 30,40", separated by white space.
std::vector<std::pair<double, double>> points(const std::string& text) {
  std::vector<std::pair<double, double>> out;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) {
    auto comma = pair.find(',');
    out.emplace_back(std::stod(pair.substr(0, comma)), std::stod(pair.substr(comma + 1)));
  }
  return out;
}

// London on 13 May 2025: 24 hours from 00:00 BST, rain from 14:00 to 16:00,
// and one hour without a temperature.
summaries::DayFigures fixedDay() {
  summaries::DayFigures day;
  day.day = 2025_y / 5 / 13;
  // BST is an hour ahead of UTC, so midnight on 13 May in London is 23:00 UTC on the 12th.
  auto midnight = date::sys_days(2025_y / 5 / 12) + 23h;
  for (int h = 0; h < 24; ++h) {
    // Temperatures rise by half a degree an hour to 13.5 at 15:00, then fall by half a degree an
    // hour to 9.5 at 23:00. Rain is 1.5, 3 and 4.5 in the hours from 14:00, 15:00 and 16:00.
    std::optional<double> temp = h == 5 ? std::nullopt : std::optional<double>(6 + 0.5 * h - (h > 15 ? h - 15 : 0));
    day.hours.push_back({midnight + std::chrono::hours(h), temp, h >= 14 && h < 17 ? 1.5 * (h - 13) : 0.0, 4, "rain"});
  }
  return day;
}

TEST(DayChartTest, IsWellFormedSVGWithOnePointPerHourInsideThePlot) {
  const auto* london = date::locate_zone("Europe/London");
  auto day = fixedDay();
  std::string svg = dayChartSVG(day, london, "caption-id");
  auto parsed = parseXML(svg);
  ASSERT_EQ(parsed.error, "") << svg;
  ASSERT_FALSE(parsed.elements.empty());
  const auto& root = parsed.elements.front();
  EXPECT_EQ(root.name, "svg");
  EXPECT_EQ(root.attributes.at("xmlns"), "http://www.w3.org/2000/svg");
  EXPECT_EQ(root.attributes.at("role"), "img");
  EXPECT_EQ(root.attributes.at("aria-labelledby"), "caption-id");

  int lines = 0, bars = 0;
  std::vector<std::string> hourLabels;
  for (const auto& e : parsed.elements) {
    EXPECT_EQ(e.attributes.count("style"), 0u) << e.name;  // the policy refuses style attributes
    if (e.name == "polyline") {
      ++lines;
      auto pts = points(e.attributes.at("points"));
      EXPECT_EQ(pts.size(), 23u);  // 24 hours, one without a temperature
      double lastX = -1;
      for (auto [x, y] : pts) {
        EXPECT_GE(x, kPlotLeft);
        EXPECT_LE(x, kPlotRight);
        EXPECT_GE(y, kPlotTop);
        EXPECT_LE(y, kPlotBottom);
        EXPECT_GT(x, lastX);
        lastX = x;
      }
    }
    if (e.name == "rect") {
      ++bars;
      double y = std::stod(e.attributes.at("y")), h = std::stod(e.attributes.at("height"));
      EXPECT_GE(y, kPlotTop);
      // SVG's y axis points down, so a bar's top plus its height is its foot, which must stand on
      // the plot's lower edge.
      EXPECT_NEAR(y + h, kPlotBottom, 0.11);
      EXPECT_GT(h, 0);
    }
  }
  EXPECT_EQ(lines, 1);
  // One bar for each of the three hours with rain; dry hours draw none.
  EXPECT_EQ(bars, 3);
  // Hours on London's clock: the first label is local midnight.
  EXPECT_NE(svg.find(">00</text>"), std::string::npos) << svg;
  EXPECT_NE(svg.find(">21</text>"), std::string::npos) << svg;
  // Labels in UTC would begin with 23, so its absence also shows that the zone was applied.
  EXPECT_EQ(svg.find(">23</text>"), std::string::npos) << svg;
}

// Rain and wind alone do not make a chart: an hour without a temperature gives the same empty
// string as no hours.
TEST(DayChartTest, NothingToDrawWithoutTemperatures) {
  summaries::DayFigures day;
  day.hours = {{date::sys_days(2025_y / 5 / 13), std::nullopt, 1.0, 2.0, "rain"}};
  EXPECT_EQ(dayChartSVG(day, date::locate_zone("Europe/London"), "c"), "");
  day.hours.clear();
  EXPECT_EQ(dayChartSVG(day, date::locate_zone("Europe/London"), "c"), "");
}

}  // namespace
}  // namespace sunup::http
