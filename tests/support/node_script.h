#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace sunup::testing {

// Runs `script` (a path under the source tree) with Node on `input`, handed
// over as a JSON file named by its one argument, and returns what it wrote to
// standard output, parsed. Fails the current test (and returns null) when a
// package in `needs` is missing from node_modules, Node fails or its output is
// not JSON.
nlohmann::json runNodeScript(const std::string& script, const nlohmann::json& input, const std::string& needs = "");

}  // namespace sunup::testing
