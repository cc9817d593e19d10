#pragma once

#include <nlohmann/json.hpp>

#include <string_view>

#include "core/error.h"

namespace sunup::json {

// Reads the first JSON value of `text` and ignores whatever follows it, as a
// stream decoder does. Fails on a text that is empty, ends early or is not
// JSON, and on nesting deeper than kMaxDepth (json_writer.h). Invalid UTF-8
// bytes inside strings are read as U+FFFD rather than failing.
Result<nlohmann::json> readFirstValue(std::string_view text);

// Reads `text` as exactly one JSON document: only whitespace may follow it.
Result<nlohmann::json> readDocument(std::string_view text);

// "object", "array", "string", "bool", "null" or "number".
std::string_view typeName(const nlohmann::json& value);

// "cannot unmarshal <type of got> into <into>": a value of the wrong type.
std::string cannotUnmarshal(const nlohmann::json& got, std::string_view into);

}  // namespace sunup::json
