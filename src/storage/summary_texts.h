#pragma once

#include <array>
#include <charconv>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace sunup::storage {

// Both engines bind and read every column as text; an empty text stands for
// NULL. The numbers are written shortest round-trip, so they come back equal.

inline std::string numberText(std::optional<double> v) {
  if (!v) return {};
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, *v);
  return std::string(buf, res.ptr);
}

inline std::optional<double> numberFrom(std::string_view text) {
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

// A row's columns after the location, in the statements' order: summary,
// day, made_at, hours_json, high_c, low_c, precipitation_mm, wind_max_ms,
// symbol_code.
inline constexpr std::size_t kSummaryColumnCount = 9;

inline std::array<std::string, kSummaryColumnCount> summaryTexts(const SummaryRow& row) {
  return {row.summary,
          row.day,
          row.madeAt,
          row.hoursJSON,
          numberText(row.highC),
          numberText(row.lowC),
          numberText(row.precipitationMM),
          numberText(row.windMaxMS),
          row.symbolCode};
}

inline SummaryRow summaryFromTexts(std::span<const std::string_view> c) {
  return {std::string(c[0]), std::string(c[1]), std::string(c[2]), std::string(c[3]), numberFrom(c[4]),
          numberFrom(c[5]),  numberFrom(c[6]),  numberFrom(c[7]),  std::string(c[8])};
}

}  // namespace sunup::storage
