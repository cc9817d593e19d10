/*
 * Turns a location's coordinates into a Locationforecast request, and the answer into the entries
 * for one local day. Data goes from forecastRequest, through the HTTP client the caller drives, to
 * decodeForecast, then keepToday and finally weatherJSON. decodeForecast checks the outer shape
 * and the kind of each entry; keepToday looks inside an entry, and there only at its "time". No
 * state is kept between calls, so the one order needed is that of the data.
 */
#include "summaries/forecast.h"

#include <charconv>
#include <optional>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace sunup::summaries {

std::string coordinateText(float value) {
  char buf[64];
  // Shortest round-trip digits in fixed notation: float's range keeps this
  // short, and the query must never carry an exponent.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  // to_chars writes no terminating NUL, so the returned end pointer bounds the text.
  std::string text(buf, res.ptr);
  // Negative zero prints as "-0"; folding it into "0" gives both zeros the same URL.
  return text == "-0" ? "0" : text;
}

std::string forecastURL(std::string_view baseURL, float lat, float lon) {
  std::string url(baseURL);
  url += "/weatherapi/locationforecast/2.0/compact?lat=";
  url += coordinateText(lat);
  url += "&lon=";
  url += coordinateText(lon);
  return url;
}

HTTPClient::Request forecastRequest(std::string_view baseURL, std::string_view userAgent, float lat,
                                    float lon) {
  HTTPClient::Request r;
  r.method = "GET";
  r.url = forecastURL(baseURL, lat, lon);
  r.headers.emplace_back("User-Agent", std::string(userAgent));
  r.maxBodyBytes = kForecastMaxBodyBytes;
  return r;
}

namespace {

Error typeError(const nlohmann::json& got, std::string_view want, std::string_view field) {
  return Error("json: " + sunup::json::cannotUnmarshal(got, std::string(field) + " of type " + std::string(want)));
}

}  // namespace

Result<MetAPIData> decodeForecast(std::string_view body) {
  auto doc = json::readFirstValue(body);
  if (!doc) return fail(doc.error());
  MetAPIData out;
  // Null is tested before the object or array check at each level, so an absent or null list
  // yields the default null `timeSeries` and not an error.
  if (doc->is_null()) return out;
  if (!doc->is_object()) return fail(typeError(*doc, "object", "the document"));
  auto props = doc->find("properties");
  if (props == doc->end() || props->is_null()) return out;
  if (!props->is_object()) return fail(typeError(*props, "object", "properties"));
  auto series = props->find("timeseries");
  if (series == props->end() || series->is_null()) return out;
  if (!series->is_array()) return fail(typeError(*series, "array", "properties.timeseries"));
  for (const auto& entry : *series) {
    if (!entry.is_object() && !entry.is_null()) {
      return fail(typeError(entry, "object", "an element of properties.timeseries"));
    }
  }
  out.timeSeries = std::move(*series);
  return out;
}

date::year_month_day localDate(const date::time_zone* zone, date::sys_seconds instant) {
  // floor rounds towards the past, so instants before 1970 also land on their own day.
  // 2025-05-12T22:00:00Z in a zone at +02:00 is local midnight, which gives 2025-05-13.
  return date::year_month_day(date::floor<date::days>(zone->to_local(instant)));
}

namespace {

// Reads exactly `n` decimal digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<date::sys_seconds> parseRFC3339(std::string_view s) {
  // 2006-01-02T15:04:05[.frac](Z|+hh:mm|-hh:mm)
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  auto hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  // A leap second, written as second 60, is refused, so keepToday keeps such an entry whatever its
  // date.
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  date::year_month_day ymd{date::year(*year), date::month(static_cast<unsigned>(*month)),
                           date::day(static_cast<unsigned>(*day))};
  // ok() refuses days the month lacks, such as 30 February, which the two-digit reads let through.
  if (!ymd.ok()) return std::nullopt;

  std::size_t pos = 19;
  // The fraction must have at least one digit and is then dropped, not rounded: 09:00:00.9 reads
  // as 09:00:00.
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offsetMinutes = 0;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    auto oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    // Local time runs ahead of UTC for "+", so the signed offset is subtracted below:
    // 00:30:00+02:00 gives 120 minutes, and the instant falls at 22:30 UTC on the day before.
    offsetMinutes = (*oh * 60 + *om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  return date::sys_days(ymd) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) - std::chrono::minutes(offsetMinutes);
}

nlohmann::json keepToday(nlohmann::json timeSeries, const date::time_zone* zone, date::year_month_day today) {
  if (!timeSeries.is_array()) return timeSeries;
  nlohmann::json kept = nlohmann::json::array();
  for (auto& entry : timeSeries) {
    // Doubt counts as keep: only an entry whose time parses to another local date is dropped.
    bool keep = true;
    if (entry.is_object()) {
      auto time = entry.find("time");
      if (time != entry.end() && time->is_string()) {
        if (auto instant = parseRFC3339(time->get_ref<const std::string&>())) {
          keep = localDate(zone, *instant) == today;
        }
      }
    }
    if (keep) kept.push_back(std::move(entry));
  }
  return kept;
}

Result<std::string> weatherJSON(const nlohmann::json& kept) { return json::write(kept); }

}  // namespace sunup::summaries
