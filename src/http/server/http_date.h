#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace sunup::http {

// IMF-fixdate, the Date header form: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHTTPDate(std::time_t t);

// The current time in that form, formatted at most once a second per thread.
// The view stays valid until the next call on the same thread.
std::string_view currentHTTPDate();

}  // namespace sunup::http
