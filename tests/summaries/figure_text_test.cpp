/*
 * Pins the exact wording the figure and time helpers produce, from plain numbers and from UTC
 * instants read on a city's clock.
 */
#include "summaries/figure_text.h"

#include <gtest/gtest.h>

namespace sunup::summaries {
namespace {

using namespace date::literals;
using namespace std::chrono_literals;

TEST(FigureTextTest, WritesFiguresAsThePagesShowThem) {
  EXPECT_EQ(temperatureText(8.4), "8°C (47°F)");
  // The Fahrenheit figure comes from the unrounded Celsius: -0.4 gives 31.28, so 31, where the
  // rounded 0 would give 32. The zero also drops its minus sign.
  EXPECT_EQ(temperatureText(-0.4), "0°C (31°F)");
  EXPECT_EQ(temperatureText(-12.5), "-13°C (10°F)");  // halves away from zero
  EXPECT_EQ(rainText(0), "0 mm");
  EXPECT_EQ(rainText(3.04), "3 mm");
  EXPECT_EQ(rainText(12.25), "12.3 mm");
  EXPECT_EQ(windText(6.5), "7 m/s");
  EXPECT_EQ(dateText(2027_y / 1 / 1), "Friday 1 January");
  EXPECT_EQ(dateText(2025_y / 5 / 13), "Tuesday 13 May");
}

TEST(FigureTextTest, MadeAtOnTheCitysClockWithItsAbbreviation) {
  struct Case {
    const char* zone;
    date::sys_seconds instant;
    const char* want;
  } cases[] = {
      {"Europe/London", date::sys_days(2025_y / 1 / 3) + 7h, "07:00 GMT"},
      {"Europe/London", date::sys_days(2025_y / 5 / 13) + 6h, "07:00 BST"},
      {"Asia/Tokyo", date::sys_days(2025_y / 5 / 12) + 22h, "07:00 JST"},
      {"America/New_York", date::sys_days(2025_y / 5 / 13) + 11h + 5min, "07:05 EDT"},
      // tzdata names Dubai's time by its offset alone.
      {"Asia/Dubai", date::sys_days(2025_y / 5 / 13) + 3h, "07:00 GMT+4"},
  };
  for (const auto& c : cases) EXPECT_EQ(clockText(date::locate_zone(c.zone), c.instant), c.want) << c.zone;
  // 15:00 UTC is midnight in Tokyo, and the hour keeps both digits.
  EXPECT_EQ(hourText(date::locate_zone("Asia/Tokyo"), date::sys_days(2025_y / 5 / 12) + 15h), "00");
}

}  // namespace
}  // namespace sunup::summaries
