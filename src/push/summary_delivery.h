#pragma once

#include <chrono>
#include <string>

#include "push/crypto/webpush_message.h"

namespace date {
class time_zone;
}

namespace sunup::push {

// How long a push service keeps a city's summary for a device it cannot
// reach: until the end of the city's local day, and never less than an hour.
// A phone asleep or out of coverage at 07:00 still gets the day's summary
// when it comes back, but not once the day it describes is over; the hour
// keeps a push sent late in the evening (an operator's push-now) from
// expiring in transit. The end of the day is the next local midnight, found
// from the civil date, so it stays right on 23- and 25-hour days; a midnight
// that a clock change skips is taken at the change. A null zone counts as UTC.
std::chrono::seconds summaryTimeToLive(const date::time_zone* zone, std::chrono::system_clock::time_point now);

// What a city's summary push asks of the push service: the time to live
// above; the location key as Topic, so a newer summary for the city replaces
// one still waiting at the push service; normal urgency, since a daily
// summary is worth waking a device for but not worth draining its battery.
Delivery summaryDelivery(const std::string& locKey, const date::time_zone* zone,
                         std::chrono::system_clock::time_point now);

}  // namespace sunup::push
