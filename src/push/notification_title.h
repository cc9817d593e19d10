#pragma once

#include <string>
#include <string_view>

namespace sunup::push {

// The title of a city's notification: the city's display name ("London"),
// so that two cities' notifications tell themselves apart at a glance.
std::string notificationTitle(std::string_view cityName);

}  // namespace sunup::push
