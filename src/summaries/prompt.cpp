/*
 * Builds the text sent to the model for one location and date by filling the embedded template's
 * "%v" placeholders in order.
 */
#include "summaries/prompt.h"

#include <cstdio>

#include "core/embedded_files.h"

namespace sunup::summaries {

std::string_view promptTemplate() {
  // Looked up once, on the first call; a failed lookup gives an empty template, and fillPrompt
  // then returns an empty prompt.
  static const std::string_view text = embeddedFile("src/summaries/prompt.txt").value_or("");
  return text;
}

std::string isoDate(date::year_month_day d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(d.year()), static_cast<unsigned>(d.month()),
                static_cast<unsigned>(d.day()));
  return buf;
}

std::string fillPlaceholders(std::string_view templ, std::initializer_list<std::string_view> values) {
  std::string out;
  out.reserve(templ.size() + 64);
  auto next = values.begin();
  std::size_t pos = 0;
  while (next != values.end()) {
    auto at = templ.find("%v", pos);
    if (at == std::string_view::npos) break;
    out.append(templ.substr(pos, at - pos));
    out.append(*next++);
    // The search resumes in the template, after the placeholder, so a "%v" inside an inserted
    // value is not expanded.
    pos = at + 2;
  }
  out.append(templ.substr(pos));
  return out;
}

std::string fillPrompt(date::year_month_day date, std::string_view displayName) {
  std::string day = isoDate(date);
  return fillPlaceholders(promptTemplate(), {day, displayName, displayName});
}

}  // namespace sunup::summaries
