#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sunup::log {

// One key=value attribute of a log line. Texts are quoted only when they must
// be (empty, or holding a blank, "=", a quote or a non-printable character);
// numbers and errors are written as they are.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v), text(true) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v), text(true) {}
  Attr(std::string_view k, const char* v) : key(k), value(v), text(true) {}
  Attr(std::string_view k, const Error& e) : key(k), value(e.message()), text(true) {}
  Attr(std::string_view k, std::int64_t n) : key(k), value(std::to_string(n)), text(false) {}
  Attr(std::string_view k, int n) : key(k), value(std::to_string(n)), text(false) {}
  Attr(std::string_view k, std::size_t n) : key(k), value(std::to_string(n)), text(false) {}

  std::string key;
  std::string value;
  bool text;
};

enum class Level { info, warn, error };

// Thread-safe; each call writes one whole line to standard error.
void info(std::string_view message, std::initializer_list<Attr> attrs = {});
void warn(std::string_view message, std::initializer_list<Attr> attrs = {});
void error(std::string_view message, std::initializer_list<Attr> attrs = {});

// A line with the date and time head but no level word and no attributes.
// A line end is added only when the text lacks one.
void plain(std::string_view text);

// Writes `message` as a plain line and ends the process with status 1.
[[noreturn]] void fatal(std::string_view message);

// "2026/12/20 07:00:00": local date and time to the second.
std::string timeHead(std::chrono::system_clock::time_point t);

// The text of one structured line, without the time head and line end:
// "INFO updated weather summary location=london".
std::string formatRecord(Level level, std::string_view message, std::initializer_list<Attr> attrs);

// Writes a value as an attribute value (bare or quoted).
std::string formatValue(const Attr& attr);

// The text in double quotes, escaped so that the line stays one printable
// line: `"` and `\` take a backslash; \a \b \f \n \r \t \v stand for
// themselves; any other control or invisible format character becomes \xNN
// (below U+0080), \uNNNN or \UNNNNNNNN by code point; a byte that is not
// UTF-8 becomes \xNN; every other character stays as it is.
std::string quote(std::string_view text);

// Tests can catch every line instead of standard error. Pass nullptr to restore.
void setSinkForTesting(std::function<void(std::string_view line)> sink);

}  // namespace sunup::log
