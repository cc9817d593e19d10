/*
 * Renders city pages and the index from summary records and looks for fragments of HTML in the
 * result. Each renderer is built once from the catalogue or from a list of rows, then called with
 * records. Both tests pair a record that has figures with one that has only text, since the page
 * must work either way.
 */
#include "http/site/page_renderers.h"

#include <gtest/gtest.h>

namespace sunup::http {
namespace {

using namespace date::literals;
using namespace std::chrono_literals;

// Returns the whole supported catalogue, not one city. The zones are loaded because pages show
// local times.
Catalogue london() {
  Catalogue c = supportedLocations();
  EXPECT_TRUE(loadTimeZones(c).has_value());
  return c;
}

summaries::DayFigures aDay() {
  summaries::DayFigures day;
  day.day = 2025_y / 1 / 3;
  day.madeAt = date::sys_days(2025_y / 1 / 3) + 7h;
  // London is on UTC in January, so seven hours before madeAt is local midnight. 2 + h % 7 runs
  // from 2 to 8, and only noon has rain, 1.2 mm; these become the high, low and rain totals
  // expected below.
  for (int h = 0; h < 24; ++h)
    day.hours.push_back({day.madeAt - 7h + std::chrono::hours(h), 2.0 + h % 7, h == 12 ? 1.2 : 0.0, 5.0, "cloudy"});
  summaries::addTotals(day, date::locate_zone("Europe/London"));
  return day;
}

TEST(PageRenderersTest, ACityPageShowsItsFiguresOrItsTextAlone) {
  auto render = summaryPageRenderer(london());
  summaries::SummaryRecord plain{"Grey & mild.", std::nullopt, nullptr};
  std::string page = render("london", plain).identity;
  EXPECT_NE(page.find("<p class=\"summary\">Grey &amp; mild.</p>"), std::string::npos) << page;
  EXPECT_EQ(page.find("day-date"), std::string::npos);
  EXPECT_EQ(page.find("<svg"), std::string::npos);
  // No template placeholder may be left over, even when there are no figures to fill in.
  EXPECT_EQ(page.find("{{"), std::string::npos);

  summaries::SummaryRecord full{"Cloudy.", aDay(), nullptr};
  page = render("london", full).identity;
  // Fahrenheit is rounded to whole degrees: 8°C is 46.4°F, shown as 46, and 2°C is 35.6°F, shown
  // as 36.
  for (const char* part : {"<p class=\"day-date\">Friday 3 January</p>", "<p class=\"made-at\">Made at 07:00 GMT</p>",
                           "<dt>High</dt><dd>8°C (46°F)</dd>", "<dt>Low</dt><dd>2°C (36°F)</dd>",
                           "<dt>Rain</dt><dd>1.2 mm</dd>", "<dt>Wind</dt><dd>up to 5 m/s</dd>",
                           "src=\"/symbols/cloudy.svg\" alt=\"Cloudy\"", "<svg class=\"chart\"",
                           "<figcaption id=\"chart-caption\">"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
}

TEST(PageRenderersTest, TheIndexShowsTheFiguresOfCitiesThatHaveThem) {
  // The comment in each row marks where that city's figures go. London's is replaced; paris has a
  // record without figures, so its marker stays.
  auto render = indexPageRenderer("<li><a href=\"/london\">London</a><!--figures:london--></li>"
                                  "<li><a href=\"/paris\">Paris</a><!--figures:paris--></li>");
  summaries::SummaryStore::Records records;
  records["london"] = std::make_shared<summaries::SummaryRecord>(summaries::SummaryRecord{"x", aDay(), nullptr});
  records["paris"] = std::make_shared<summaries::SummaryRecord>(summaries::SummaryRecord{"y", std::nullopt, nullptr});
  std::string page = render(records).identity;
  EXPECT_NE(page.find("<a href=\"/london\">London</a><span class=\"city-figures\"><img class=\"city-symbol\" "
                      "src=\"/symbols/cloudy.svg\" alt=\"Cloudy\""),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("high </span>8°<span class=\"visually-hidden\">, low</span> 2°"), std::string::npos) << page;
  // Without figures the row is as written.
  EXPECT_NE(page.find("<a href=\"/paris\">Paris</a><!--figures:paris--></li>"), std::string::npos) << page;
}

}  // namespace
}  // namespace sunup::http
