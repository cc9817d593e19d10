/*
 * Reads per-hour figures out of forecast JSON, reduces them to totals for the day, and converts
 * the result to and from a database row. hourlyFigures supplies the hours, addTotals derives the
 * totals from them, summaryRow stores both, and figuresOf restores them without calculating the
 * totals again. A missing number travels as an empty optional and is stored as null, so an unknown
 * value is never mistaken for zero.
 */
#include "summaries/day_figures.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "core/json_reader.h"
#include "core/json_writer.h"
#include "summaries/forecast.h"
#include "summaries/prompt.h"

namespace sunup::summaries {
namespace {

// The member at `path` when every step is an object and the end a number.
std::optional<double> numberAt(const nlohmann::json& entry, std::initializer_list<const char*> path) {
  // A pointer, so that each step can move down to a child without copying the JSON.
  const nlohmann::json* at = &entry;
  for (const char* key : path) {
    if (!at->is_object()) return std::nullopt;
    auto it = at->find(key);
    if (it == at->end()) return std::nullopt;
    at = &*it;
  }
  if (!at->is_number()) return std::nullopt;
  return at->get<double>();
}

std::string symbolOf(const nlohmann::json& data, const char* period) {
  auto p = data.find(period);
  if (p == data.end() || !p->is_object()) return {};
  auto s = p->find("summary");
  if (s == p->end() || !s->is_object()) return {};
  auto code = s->find("symbol_code");
  return code != s->end() && code->is_string() ? code->get<std::string>() : std::string();
}

// "rain", "clearsky_night" → "clearsky_day": the page shows the day form.
std::string dayForm(std::string code) {
  // "clearsky_polartwilight" has 22 characters and its suffix 14, so the first 8 are kept and
  // "_day" is added. Codes with neither suffix pass through unchanged.
  for (std::string_view suffix : {"_night", "_polartwilight"}) {
    if (code.ends_with(suffix)) return code.substr(0, code.size() - suffix.size()) + "_day";
  }
  return code;
}

std::optional<double> optionalMember(const nlohmann::json& hour, const char* key) {
  auto it = hour.find(key);
  if (it == hour.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

nlohmann::json orNull(std::optional<double> v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

}  // namespace

std::vector<HourFigures> hourlyFigures(const nlohmann::json& kept) {
  std::vector<HourFigures> hours;
  if (!kept.is_array()) return hours;
  for (const auto& entry : kept) {
    if (!entry.is_object()) continue;
    auto time = entry.find("time");
    if (time == entry.end() || !time->is_string()) continue;
    auto instant = parseRFC3339(time->get_ref<const std::string&>());
    if (!instant) continue;
    HourFigures h{*instant, numberAt(entry, {"data", "instant", "details", "air_temperature"}),
                  numberAt(entry, {"data", "next_1_hours", "details", "precipitation_amount"}),
                  numberAt(entry, {"data", "instant", "details", "wind_speed"}), {}};
    auto data = entry.find("data");
    if (data != entry.end() && data->is_object()) {
      h.symbol = symbolOf(*data, "next_1_hours");
      // Entries of the six-hourly tail have no next_1_hours, so their symbol comes from the longer
      // period. Their precipitation stays empty, since a six-hour amount would distort a sum of
      // hourly ones.
      if (h.symbol.empty()) h.symbol = symbolOf(*data, "next_6_hours");
    }
    hours.push_back(std::move(h));
  }
  return hours;
}

void addTotals(DayFigures& f, const date::time_zone* zone) {
  // Cleared first so that a second call on the same figures does not add the rain to the earlier
  // sum.
  f.high = f.low = f.precipitation = f.wind = std::nullopt;
  std::map<std::string, int> daytime, all;
  for (const auto& h : f.hours) {
    if (h.temperature) {
      // The first temperature seeds both extremes: a day that starts at -3 and stays below zero
      // must not report a high of 0.
      f.high = std::max(f.high.value_or(*h.temperature), *h.temperature);
      f.low = std::min(f.low.value_or(*h.temperature), *h.temperature);
    }
    // Stays empty when no hour gives an amount, which keeps "unknown" apart from a dry day's 0.
    if (h.precipitation) f.precipitation = f.precipitation.value_or(0) + *h.precipitation;
    if (h.wind) f.wind = std::max(f.wind.value_or(*h.wind), *h.wind);
    if (h.symbol.empty()) continue;
    auto local = zone->to_local(h.time);
    // Local time less its own midnight, cut to whole hours: 21:59 gives 21 and still counts as
    // daytime, 22:00 does not.
    auto hour = date::floor<std::chrono::hours>(local - date::floor<date::days>(local)).count();
    ++all[dayForm(h.symbol)];
    if (hour >= 6 && hour <= 21) ++daytime[dayForm(h.symbol)];
  }
  const auto& counts = daytime.empty() ? all : daytime;
  int best = 0;
  f.symbol.clear();
  for (const auto& [code, n] : counts) {
    // The map runs in alphabetical order and the comparison is strict, so a tie goes to the first
    // code: cloudy 4, rain 4 gives cloudy. Without any symbols the result stays empty.
    if (n > best) best = n, f.symbol = code;
  }
}

std::string utcText(date::sys_seconds instant) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", instant);
}

storage::SummaryRow summaryRow(const std::string& text, const DayFigures& f) {
  nlohmann::ordered_json hours = nlohmann::ordered_json::array();
  for (const auto& h : f.hours) {
    hours.push_back({{"time", utcText(h.time)},
                     {"temperature", orNull(h.temperature)},
                     {"precipitation", orNull(h.precipitation)},
                     {"wind", orNull(h.wind)},
                     {"symbol", h.symbol.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(h.symbol)}});
  }
  storage::SummaryRow row;
  row.summary = text;
  row.day = isoDate(f.day);
  row.madeAt = utcText(f.madeAt);
  // Figures come from parsed doubles, so writing cannot meet NaN.
  row.hoursJSON = json::write(hours).value_or("[]");
  row.highC = f.high;
  row.lowC = f.low;
  row.precipitationMM = f.precipitation;
  row.windMaxMS = f.wind;
  row.symbolCode = f.symbol;
  return row;
}

Result<std::optional<DayFigures>> figuresOf(const storage::SummaryRow& row) {
  // This is a success that holds nothing, which callers can tell apart from the errors below.
  if (row.day.empty() || row.madeAt.empty()) return std::nullopt;
  auto madeAt = parseRFC3339(row.madeAt);
  // The row holds a bare date, so midnight UTC is appended to suit the parser; flooring to days
  // below recovers the same date.
  auto day = parseRFC3339(row.day + "T00:00:00Z");
  if (!madeAt || !day) return fail("unreadable day " + json::quoteString(row.day) + " or made-at instant " +
                                   json::quoteString(row.madeAt));
  DayFigures f{date::year_month_day(date::floor<date::days>(*day)), *madeAt, {}, row.highC, row.lowC,
               row.precipitationMM, row.windMaxMS, row.symbolCode};
  // An empty column counts as a list without hours, not as broken JSON.
  auto hours = json::readDocument(row.hoursJSON.empty() ? "[]" : row.hoursJSON);
  if (!hours) return fail(hours.error().wrap("unreadable hours"));
  if (!hours->is_array()) return fail("unreadable hours: not an array");
  for (const auto& h : *hours) {
    // The order of the tests matters: operator[] on a const object requires the key to exist.
    auto time = h.is_object() && h.contains("time") && h["time"].is_string()
                    ? parseRFC3339(h["time"].get_ref<const std::string&>())
                    : std::nullopt;
    // One bad hour rejects the whole row, whereas hourlyFigures skips such entries.
    if (!time) return fail("unreadable hours: an hour without a time");
    auto symbol = h.find("symbol");
    f.hours.push_back({*time, optionalMember(h, "temperature"), optionalMember(h, "precipitation"),
                       optionalMember(h, "wind"),
                       symbol != h.end() && symbol->is_string() ? symbol->get<std::string>() : std::string()});
  }
  return f;
}

}  // namespace sunup::summaries
