#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

#include "core/error.h"

namespace sunup::json {

// Nesting deeper than this is refused, so a hostile document cannot exhaust
// the stack.
inline constexpr int kMaxDepth = 1000;

// Writes `value` as compact JSON text, the form every JSON text of the service
// takes: no whitespace; members of nlohmann::json objects sorted by key in
// byte order, members of nlohmann::ordered_json objects in declared order;
// numbers as ECMAScript writes a 64-bit float (integers are converted to
// double first, as a reader holding every number as a double would see them);
// strings in the HTML-safe form of appendString. Fails on NaN, infinity and
// nesting deeper than kMaxDepth.
Result<std::string> write(const nlohmann::json& value);
Result<std::string> write(const nlohmann::ordered_json& value);

// Appends `text` as a JSON string literal: quote and backslash escaped; \n \r
// \t \b \f; other control characters as \u00xx; <, > and & as \u003c \u003e
// \u0026; U+2028 and U+2029 as \u2028 and \u2029; each invalid UTF-8 byte as
// \ufffd.
void appendString(std::string& out, std::string_view text);
std::string quoteString(std::string_view text);

// Appends `x` in ECMAScript Number-to-String form (1020, 1019.9, 1e-7, 1e+21;
// -0 is 0). Fails on NaN and infinity.
Result<void> appendNumber(std::string& out, double x);

}  // namespace sunup::json
