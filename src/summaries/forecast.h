#pragma once

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"

namespace sunup::summaries {

// The public Locationforecast endpoint; MET_API_BASE_URL replaces it.
inline constexpr std::string_view kMetAPIBaseURL = "https://api.met.no";
// A compact forecast is some 40 KiB; thirteen fetched at once must not add
// up to much, whatever a peer sends.
inline constexpr std::size_t kForecastMaxBodyBytes = 4 << 20;

// The shortest decimal text that reads back as the same 32-bit float, never
// with an exponent: 51.50735, -0.127758, 139.69171.
std::string coordinateText(float value);

// <base>/weatherapi/locationforecast/2.0/compact?lat=<lat>&lon=<lon>
std::string forecastURL(std::string_view baseURL, float lat, float lon);

// The GET request for one location's forecast, with `userAgent` as its
// User-Agent header and a body limit of kForecastMaxBodyBytes.
HTTPClient::Request forecastRequest(std::string_view baseURL, std::string_view userAgent, float lat,
                                    float lon);

// The part of a forecast document the service reads: "properties" ->
// "timeseries". Null when the document has no list (no "properties", no
// "timeseries", or null ones); otherwise an array whose elements are objects
// or null, kept as they came.
struct MetAPIData {
  nlohmann::json timeSeries;
};

// Reads the first JSON value of a forecast body (what follows it is ignored).
// Fails when the body is not JSON or ends early, when the document is not an
// object or null, when "properties" is not an object or null, when
// "timeseries" is not an array or null, and when an element of it is neither
// an object nor null.
Result<MetAPIData> decodeForecast(std::string_view body);

// The calendar date of `instant` in `zone`. In seconds, so that every year a
// forecast can name fits; system_clock's nanoseconds end in 1678 and 2262.
date::year_month_day localDate(const date::time_zone* zone, date::sys_seconds instant);

// Reads an RFC 3339 date-time ("2025-05-12T22:00:00Z", "2025-05-12T09:00:00.5+02:00"):
// full date, "T", full time with an optional fraction, "Z" or an hours and
// minutes offset. Returns the instant to the second, or nothing.
std::optional<date::sys_seconds> parseRFC3339(std::string_view text);

// Keeps the entries of `timeSeries` (null or an array, as decodeForecast
// gives it) that fall on `today` in `zone`, in their order. An entry whose
// "time" is a string holding an RFC 3339 date-time is kept when that instant's
// local date is `today`; every other entry (no "time", a "time" that is not a
// string or does not parse, a null element) is kept. Null stays null.
nlohmann::json keepToday(nlohmann::json timeSeries, const date::time_zone* zone, date::year_month_day today);

// The kept list as compact JSON text with sorted members ("null" when there
// is no list, "[]" when it is empty).
Result<std::string> weatherJSON(const nlohmann::json& kept);

}  // namespace sunup::summaries
