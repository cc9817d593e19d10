#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace sunup::push {

// The wait a Retry-After value asks for, measured from `now` and never more
// than `remaining` (what is left of the message's time limit): whole seconds
// ("120", any number of digits) or an HTTP date in any of the three forms a
// recipient must read (RFC 9110 section 5.6.7): IMF-fixdate ("Sun, 06 Nov 1994
// 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT", its two-digit
// year read as the most recent matching year no more than 50 years ahead) and
// asctime ("Sun Nov  6 08:49:37 1994"). Dates are reckoned in whole seconds,
// so any four-digit year works. A date already past asks for no wait.
// nullopt when the value is neither form.
std::optional<std::chrono::milliseconds> retryAfterDelay(std::string_view value,
                                                         std::chrono::system_clock::time_point now,
                                                         std::chrono::milliseconds remaining);

}  // namespace sunup::push
