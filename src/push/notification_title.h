#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sunup::push {

// The day's low and high in °C, when the summary being pushed has them.
struct DayTemperatures {
  double low;
  double high;
};

// The title of a city's notification: the city's display name, so that two
// cities' notifications tell themselves apart at a glance, and the day's
// range in whole degrees when known: "London: 4–9 °C".
std::string notificationTitle(std::string_view cityName, std::optional<DayTemperatures> day = std::nullopt);

}  // namespace sunup::push
