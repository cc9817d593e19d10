/*
 * Takes small hand-made forecasts through the steps that turn a MET series into a day's figures.
 * keepToday cuts the series to one local day, hourlyFigures reads its hours, and addTotals derives
 * high, low, rain, wind and symbol from them, so the hours must be set before it is called.
 * summaryRow and figuresOf then carry the result to its stored form and back. The last test checks
 * coveredDay, which picks the date to cover. Times are UTC throughout, and the zone decides where
 * a day begins and ends.
 */
#include "summaries/day_figures.h"

#include <gtest/gtest.h>

#include "summaries/covered_day.h"
#include "summaries/forecast.h"

namespace sunup::summaries {
namespace {

using namespace date::literals;
using namespace std::chrono_literals;

// One timeseries entry in MET's compact shape. The six-hourly tail of a
// real forecast has no "next_1_hours"; `hourly` false leaves it out.
nlohmann::json entry(date::sys_seconds t, double temp, double rain, double wind, const std::string& symbol,
                     bool hourly = true) {
  // The longer periods have fixed values, 2.5 mm and their own symbols, so a figure read from the
  // wrong block shows up in the checks.
  nlohmann::json e = {
      {"time", utcText(t)},
      {"data",
       {{"instant", {{"details", {{"air_pressure_at_sea_level", 1012.3}, {"air_temperature", temp},
                                  {"cloud_area_fraction", 80.5}, {"relative_humidity", 71.2},
                                  {"wind_from_direction", 250.1}, {"wind_speed", wind}}}}},
        {"next_12_hours", {{"summary", {{"symbol_code", "cloudy"}}}, {"details", nlohmann::json::object()}}},
        {"next_6_hours", {{"summary", {{"symbol_code", "rain"}}}, {"details", {{"precipitation_amount", 2.5}}}}}}}};
  // With hourly false, rain and symbol go unused and a reader finds just the longer periods.
  if (hourly)
    e["data"]["next_1_hours"] = {{"summary", {{"symbol_code", symbol}}}, {"details", {{"precipitation_amount", rain}}}};
  return e;
}

// Hourly entries from `from` for `count` hours, temperatures rising by one
// degree an hour from `firstTemp`, dry and partly cloudy.
nlohmann::json hourlySeries(date::sys_seconds from, int count, double firstTemp = 5) {
  nlohmann::json series = nlohmann::json::array();
  // Each temperature is different, so high minus low tells how many hours were kept. The wind goes
  // round 2, 3, 4.
  for (int i = 0; i < count; ++i)
    series.push_back(entry(from + std::chrono::hours(i), firstTemp + i, 0, 2 + i % 3, "partlycloudy_day"));
  return series;
}

// locate_zone throws for an unknown name, and the zone it returns belongs to the library's
// database, so nobody frees it.
const date::time_zone* zone(const char* name) { return date::locate_zone(name); }

// Chains the steps in the order they need: cut to the day, read the hours, then total them. madeAt
// is left unset.
DayFigures figuresOn(const nlohmann::json& series, const char* zoneName, date::year_month_day day) {
  DayFigures f;
  f.day = day;
  f.hours = hourlyFigures(keepToday(series, zone(zoneName), day));
  addTotals(f, zone(zoneName));
  return f;
}

TEST(DayFiguresTest, ReadsTheHoursAndTotalsOfACompactForecast) {
  auto t0 = date::sys_days(2025_y / 5 / 13) + 6h;
  nlohmann::json series = {entry(t0, 8.1, 0, 3.4, "cloudy"), entry(t0 + 1h, 9.6, 0.4, 5.2, "lightrain"),
                           entry(t0 + 2h, 11.2, 1.3, 7.9, "rain"), entry(t0 + 3h, 10.4, 0, 4.0, "lightrain"),
                           entry(t0 + 4h, 9.0, 0, 3.0, "rain", /*hourly=*/false), nlohmann::json(),
                           nlohmann::json{{"time", "not a time"}}};
  auto hours = hourlyFigures(series);
  // Seven entries give five hours: the null one and the one whose time cannot be read are skipped
  // without failing the rest.
  ASSERT_EQ(hours.size(), 5u);
  EXPECT_EQ(hours[1].time, t0 + 1h);
  EXPECT_EQ(hours[1].temperature, 9.6);
  EXPECT_EQ(hours[1].precipitation, 0.4);
  EXPECT_EQ(hours[1].wind, 5.2);
  EXPECT_EQ(hours[1].symbol, "lightrain");
  // Without a next hour: no rain amount, the six-hour symbol.
  EXPECT_EQ(hours[4].precipitation, std::nullopt);
  EXPECT_EQ(hours[4].symbol, "rain");
  EXPECT_EQ(hours[4].temperature, 9.0);

  DayFigures f;
  f.hours = hours;
  addTotals(f, zone("Europe/London"));
  EXPECT_EQ(f.high, 11.2);
  EXPECT_EQ(f.low, 8.1);
  // 0 + 0.4 + 1.3 + 0. The fifth hour has no amount and adds nothing, not even its six-hourly 2.5.
  // Decimal fractions do not add up exactly in binary, hence the tolerance.
  EXPECT_NEAR(f.precipitation.value(), 1.7, 1e-9);
  EXPECT_EQ(f.wind, 7.9);
  EXPECT_EQ(f.symbol, "lightrain");  // two hours of light rain, two of rain with the six-hourly one: first by name
}

TEST(DayFiguresTest, KeepsTheLocalDayWhateverItsLength) {
  struct Case {
    const char* zone;
    date::year_month_day day;
    date::sys_seconds seriesFrom;
    std::size_t hours;
    date::sys_seconds firstHour;
  } cases[] = {
      // Summer time begins: a 23-hour day.
      {"Europe/London", 2025_y / 3 / 30, date::sys_days(2025_y / 3 / 29) + 20h, 23, date::sys_days(2025_y / 3 / 30)},
      // It ends: 25 hours.
      {"Europe/London", 2025_y / 10 / 26, date::sys_days(2025_y / 10 / 25) + 20h, 25,
       date::sys_days(2025_y / 10 / 25) + 23h},
      // Tokyo's day begins at 15:00 UTC of the day before.
      {"Asia/Tokyo", 2025_y / 5 / 13, date::sys_days(2025_y / 5 / 12), 24, date::sys_days(2025_y / 5 / 12) + 15h},
      {"America/Los_Angeles", 2025_y / 3 / 9, date::sys_days(2025_y / 3 / 9), 23, date::sys_days(2025_y / 3 / 9) + 8h},
  };
  for (const auto& c : cases) {
    // Sixty hours begin before each of these days and run past its end, so both edges are really
    // cut. London's 26 October runs from 23:00 UTC on the 25th to 00:00 UTC on the 27th, 25 hours.
    auto f = figuresOn(hourlySeries(c.seriesFrom, 60), c.zone, c.day);
    ASSERT_EQ(f.hours.size(), c.hours) << c.zone << " " << c.day;
    EXPECT_EQ(f.hours.front().time, c.firstHour) << c.zone << " " << c.day;
    EXPECT_EQ(f.hours.back().time, c.firstHour + std::chrono::hours(c.hours - 1)) << c.zone;
    // At one degree an hour, n hours in a row span n - 1 degrees: 22 for the 23-hour day.
    EXPECT_EQ(f.high.value() - f.low.value(), double(c.hours - 1)) << c.zone;
  }
}

TEST(DayFiguresTest, ADryDayHasNoRainNotUnknownRain) {
  auto f = figuresOn(hourlySeries(date::sys_days(2025_y / 7 / 1), 24), "Europe/London", 2025_y / 7 / 1);
  ASSERT_EQ(f.hours.size(), 23u);  // 00:00 BST is 23:00 UTC of the day before
  // Known amounts of zero add up to 0.0. Without any hours the total is nullopt instead, as the
  // empty day below shows.
  EXPECT_EQ(f.precipitation, 0.0);
  EXPECT_EQ(f.symbol, "partlycloudy_day");

  DayFigures empty;
  addTotals(empty, zone("Europe/London"));
  EXPECT_EQ(empty.high, std::nullopt);
  EXPECT_EQ(empty.precipitation, std::nullopt);
  EXPECT_EQ(empty.symbol, "");
}

TEST(DayFiguresTest, TheDaysSymbolComesFromTheDaylightHoursInItsDayForm) {
  // Tokyo: clear nights, rain from 09:00 to 14:00 local (00:00-05:00 UTC).
  nlohmann::json series = nlohmann::json::array();
  auto midnight = date::sys_days(2025_y / 5 / 12) + 15h;
  // h is the local hour, since midnight is 15:00 UTC, Tokyo's 00:00.
  for (int h = 0; h < 24; ++h) {
    bool rain = h >= 9 && h < 15;
    series.push_back(entry(midnight + std::chrono::hours(h), 18, rain ? 1 : 0, 3,
                           rain ? "rainshowers_day" : (h < 6 || h > 21 ? "clearsky_night" : "fair_day")));
  }
  auto f = figuresOn(series, "Asia/Tokyo", 2025_y / 5 / 13);
  EXPECT_EQ(f.symbol, "fair_day");  // 10 fair hours against 6 of showers; the 8 clear ones were night
  // Six hours of 1 mm each.
  EXPECT_EQ(f.precipitation, 6.0);

  DayFigures night;
  // Both hours lie in the night, yet the day still gets a symbol. The two endings, _night and
  // _polartwilight, both give way to _day.
  night.hours = {{midnight, 1, 0, 1, "clearsky_night"}, {midnight + 1h, 1, 0, 1, "clearsky_polartwilight"}};
  addTotals(night, zone("Asia/Tokyo"));
  EXPECT_EQ(night.symbol, "clearsky_day");
}

TEST(DayFiguresTest, StoredFormReadsBack) {
  auto t0 = date::sys_days(2025_y / 5 / 13) + 6h;
  DayFigures f;
  f.day = 2025_y / 5 / 13;
  f.madeAt = t0 + 4s;
  // Between them the two hours leave out each kind of value once, to show that a missing number or
  // an empty symbol is stored as null and comes back as missing.
  f.hours = {{t0, 8.5, std::nullopt, 3, "rain"}, {t0 + 1h, std::nullopt, 0.2, std::nullopt, ""}};
  addTotals(f, zone("Europe/London"));
  auto row = summaryRow("Rain.", f);
  EXPECT_EQ(row.day, "2025-05-13");
  EXPECT_EQ(row.madeAt, "2025-05-13T06:00:04Z");
  // Parsed before comparing, so the order of keys and the spacing do not matter.
  EXPECT_EQ(nlohmann::json::parse(row.hoursJSON),
            nlohmann::json::parse(R"([{"time":"2025-05-13T06:00:00Z","temperature":8.5,"precipitation":null,
              "wind":3,"symbol":"rain"},{"time":"2025-05-13T07:00:00Z","temperature":null,"precipitation":0.2,
              "wind":null,"symbol":null}])"));
  auto back = figuresOf(row).value().value();
  EXPECT_EQ(back.day, f.day);
  EXPECT_EQ(back.madeAt, f.madeAt);
  ASSERT_EQ(back.hours.size(), 2u);
  EXPECT_EQ(back.hours[0].temperature, 8.5);
  EXPECT_EQ(back.hours[1].precipitation, 0.2);
  EXPECT_EQ(back.hours[1].symbol, "");
  // The only temperature known; the hour without one does not count as zero.
  EXPECT_EQ(back.high, 8.5);
  EXPECT_EQ(back.symbol, "rain");

  storage::SummaryRow old;
  old.summary = "Text alone.";
  // Two outcomes to keep apart: a row with text alone is a success without figures, while hours
  // that lack their time, as below, are an error.
  EXPECT_EQ(figuresOf(old).value(), std::nullopt);
  row.hoursJSON = "[{\"temperature\":1}]";
  EXPECT_FALSE(figuresOf(row).has_value());
}

TEST(CoveredDayTest, AStartUpLateInTheDayCoversTheNextDay) {
  const auto* london = zone("Europe/London");
  const auto* tokyo = zone("Asia/Tokyo");
  // With rule set, the next day is chosen once less than six hours of the local day remain,
  // counted in real time to local midnight. On 30 March London's day ends at 23:00 UTC, so 17:01
  // UTC leaves 5 h 59 min and the 31st is covered. On 26 October it ends at 00:00 UTC, so 17:59
  // leaves 6 h 1 min and the date stays.
  struct Case {
    const date::time_zone* zone;
    date::sys_seconds now;
    bool rule;
    date::year_month_day want;
  } cases[] = {
      // 17:59 and 18:01 BST.
      {london, date::sys_days(2025_y / 5 / 13) + 16h + 59min, true, 2025_y / 5 / 13},
      {london, date::sys_days(2025_y / 5 / 13) + 17h + 1min, true, 2025_y / 5 / 14},
      {london, date::sys_days(2025_y / 5 / 13) + 17h, true, 2025_y / 5 / 13},  // six hours left is enough
      {london, date::sys_days(2025_y / 5 / 13) + 22h + 10min, true, 2025_y / 5 / 14},
      // The daily run at any hour keeps its own day.
      {london, date::sys_days(2025_y / 5 / 13) + 22h + 10min, false, 2025_y / 5 / 13},
      // 17:59 and 18:01 JST, on the UTC date before.
      {tokyo, date::sys_days(2025_y / 5 / 13) + 8h + 59min, true, 2025_y / 5 / 13},
      {tokyo, date::sys_days(2025_y / 5 / 13) + 9h + 1min, true, 2025_y / 5 / 14},
      // On the 23-hour day, 18:01 BST still leaves under six hours.
      {london, date::sys_days(2025_y / 3 / 30) + 17h + 1min, true, 2025_y / 3 / 31},
      // On the 25-hour day, 18:01 GMT too; 17:59 does not.
      {london, date::sys_days(2025_y / 10 / 26) + 18h + 1min, true, 2025_y / 10 / 27},
      {london, date::sys_days(2025_y / 10 / 26) + 17h + 59min, true, 2025_y / 10 / 26},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(coveredDay(c.zone, c.now, c.rule), c.want) << date::format("%F %T", c.now) << " " << c.rule;
  }
}

}  // namespace
}  // namespace sunup::summaries
