#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sunup::strings {

// ["a","b"], "," → "a,b"; [] → "".
inline std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// The entries of a setting's list, separated by commas or white space:
// "a, b\tc" → ["a","b","c"]; empty entries are dropped.
inline std::vector<std::string_view> splitList(std::string_view text) {
  constexpr std::string_view kSeparators = ", \t\r\n";
  std::vector<std::string_view> out;
  for (;;) {
    std::size_t start = text.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) return out;
    text.remove_prefix(start);
    out.push_back(text.substr(0, text.find_first_of(kSeparators)));
    text.remove_prefix(out.back().size());
  }
}

}  // namespace sunup::strings
