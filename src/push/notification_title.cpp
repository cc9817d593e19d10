/*
 * Turns a city name and an optional day's range into a title, leaving just the name when the range
 * is absent or either bound is not finite.
 */
#include "push/notification_title.h"

#include <cmath>

namespace sunup::push {
namespace {

std::string whole(double celsius) {
  long r = std::lround(celsius);
  return std::to_string(r == 0 ? 0 : r);  // never "-0"
}

}  // namespace

std::string notificationTitle(std::string_view cityName, std::optional<DayTemperatures> day) {
  std::string title(cityName);
  if (!day || !std::isfinite(day->low) || !std::isfinite(day->high)) return title;
  std::string low = whole(day->low), high = whole(day->high);
  title += ": ";
  // Compared after rounding: 8.6 and 9.4 both become "9".
  title += low == high ? high : low + "\u2013" + high;
  title += " \u00b0C";
  return title;
}

}  // namespace sunup::push
