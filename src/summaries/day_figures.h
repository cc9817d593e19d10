#pragma once

#include <date/date.h>
#include <date/tz.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/database.h"

namespace sunup::summaries {

// One forecast hour as the page shows it. MET's compact form gives the
// temperature (°C) and wind (m/s) at the instant, and rain (mm) and symbol
// for the hour after it; an entry of the six-hourly tail has no next hour.
struct HourFigures {
  date::sys_seconds time;
  std::optional<double> temperature;
  std::optional<double> precipitation;
  std::optional<double> wind;
  std::string symbol;  // symbol_code, "" when the entry names none
};

// What a summary was made from: the day it covers, when, and its hours with
// the day's totals. Rain is summed over the hours that give an amount.
struct DayFigures {
  date::year_month_day day;
  date::sys_seconds madeAt;
  std::vector<HourFigures> hours;
  std::optional<double> high;
  std::optional<double> low;
  std::optional<double> precipitation;
  std::optional<double> wind;
  std::string symbol;
};

// The hours of the kept forecast entries (keepToday's list), in their order;
// entries without a readable "time" are left out.
std::vector<HourFigures> hourlyFigures(const nlohmann::json& kept);

// Fills high, low, rain, wind and symbol from `figures.hours`. The day's
// symbol is the most frequent one of the hours from 06:00 to 21:00 local (of
// all hours when none fall there), in its day form.
void addTotals(DayFigures& figures, const date::time_zone* zone);

// The stored form and back. A row without a day or made-at instant (older
// rows) gives nothing; one with unreadable hours gives an error.
storage::SummaryRow summaryRow(const std::string& text, const DayFigures& figures);
Result<std::optional<DayFigures>> figuresOf(const storage::SummaryRow& row);

// "2025-05-13T06:00:04Z".
std::string utcText(date::sys_seconds instant);

}  // namespace sunup::summaries
