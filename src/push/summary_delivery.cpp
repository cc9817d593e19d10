/*
 * Works out how long a summary push stays worth delivering, from the city's time zone, and packs
 * that with topic and urgency.
 */
#include "push/summary_delivery.h"

#include <algorithm>

#include <date/date.h>
#include <date/tz.h>

namespace sunup::push {
namespace {

constexpr std::chrono::seconds kShortestTimeToLive = std::chrono::hours(1);

std::chrono::system_clock::time_point nextMidnight(const date::time_zone* zone,
                                                   std::chrono::system_clock::time_point now) {
  if (zone == nullptr) return date::floor<date::days>(now) + date::days(1);
  const auto today = date::floor<date::days>(zone->to_local(now));
  // Adding the day to the local date, not 24 hours to the instant, follows clock changes. Of a
  // midnight that occurs twice, the first is taken.
  return zone->to_sys(today + date::days(1), date::choose::earliest);
}

}  // namespace

std::chrono::seconds summaryTimeToLive(const date::time_zone* zone, std::chrono::system_clock::time_point now) {
  const auto left = date::floor<std::chrono::seconds>(nextMidnight(zone, now) - now);
  // At 22:30 this gives 90 minutes; at 23:40 the 20 left become an hour.
  return std::max(left, kShortestTimeToLive);
}

Delivery summaryDelivery(const std::string& locKey, const date::time_zone* zone,
                         std::chrono::system_clock::time_point now) {
  return {summaryTimeToLive(zone, now), locKey, Urgency::normal};
}

}  // namespace sunup::push
