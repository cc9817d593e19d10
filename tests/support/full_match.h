#pragma once

#include <regex.h>

#include <string>

namespace sunup::testing {

// Whether all of `text` matches the POSIX extended regular expression
// `pattern`. (std::regex trips a false -Wmaybe-uninitialized in GCC 12's
// sanitizer builds.)
inline bool fullMatch(const std::string& text, const std::string& pattern) {
  regex_t re;
  if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  bool ok = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return ok;
}

}  // namespace sunup::testing
