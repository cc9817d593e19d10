#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace sunup::push {

// The wait a Retry-After value asks for: whole seconds ("120") or an HTTP
// date in IMF-fixdate form ("Fri, 31 Dec 1999 23:59:59 GMT"), measured from
// `now`; a date already past asks for no wait. nullopt when the value is
// neither form, or asks for more than a year.
std::optional<std::chrono::milliseconds> retryAfterDelay(std::string_view value,
                                                         std::chrono::system_clock::time_point now);

}  // namespace sunup::push
