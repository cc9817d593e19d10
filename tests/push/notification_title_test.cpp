/*
 * Checks the title against a table: both ends are rounded to whole degrees, so 4.2 and 8.6 give 4
 * to 9, and a missing or NaN range leaves the bare city name.
 */
#include "push/notification_title.h"

#include <gtest/gtest.h>

#include <cmath>

namespace sunup::push {
namespace {

TEST(NotificationTitleTest, NamesTheCityAndTheDaysRangeInWholeDegrees) {
  struct Case {
    std::optional<DayTemperatures> day;
    const char* want;
  } cases[] = {
      {std::nullopt, "London"},
      {DayTemperatures{4.2, 8.6}, "London: 4\u20139 \u00b0C"},
      {DayTemperatures{-3.4, 1.5}, "London: -3\u20132 \u00b0C"},
      {DayTemperatures{-0.4, 0.3}, "London: 0 \u00b0C"},  // one whole degree, never "-0"
      {DayTemperatures{NAN, 3}, "London"},
  };
  for (const auto& c : cases) EXPECT_EQ(notificationTitle("London", c.day), c.want);
}

}  // namespace
}  // namespace sunup::push
