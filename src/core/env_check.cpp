/*
 * Looks up each required variable and gathers the missing names into one error.
 */
#include "core/env_check.h"

#include <cstdlib>
#include <string>

namespace sunup {

std::optional<Error> checkEnv() {
  std::string missing;
  for (std::string_view key : envKeys) {
    // getenv needs a null-terminated name, which a string_view does not guarantee.
    const char* value = std::getenv(std::string(key).c_str());
    if (value != nullptr && *value != '\0') continue;
    if (!missing.empty()) missing += ", ";
    missing += key;
  }
  if (missing.empty()) return std::nullopt;
  return Error("missing env: " + missing);
}

}  // namespace sunup
