/*
 * Checks the built-in prompt text line by line, then the functions that put a date and a place
 * name into it. The layout test walks the template with a running index, so adding or removing a
 * line moves everything after it. Filling is compared with the template itself, so a change of
 * wording alone does not break that test. The last test has the generator script confirm that the
 * committed text is still its output.
 */
#include "summaries/prompt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "core/json_reader.h"
#include "support/piped_process.h"

namespace sunup::summaries {
namespace {

using namespace date::literals;

// Splits at line feeds and drops them. A closing line feed adds no empty last line, while blank
// lines inside the text are kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    // A last piece without a line feed runs to the end of the text; pos then becomes size + 1,
    // which ends the loop.
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

TEST(PromptTest, Layout) {
  std::string_view text = promptTemplate();
  // Fatal because back() and size() - 2 below need text to work on.
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  // The character before the closing line feed is not another one, so the template does not end in
  // a blank line.
  EXPECT_NE(text.substr(text.size() - 2, 1), "\n");

  std::size_t percents = 0, placeholders = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      ++percents;
      if (text.substr(i, 2) == "%v") ++placeholders;
    }
  }
  // Equal counts mean that every percent sign belongs to a %v and none stands alone in the
  // wording.
  EXPECT_EQ(percents, 3u);
  EXPECT_EQ(placeholders, 3u);

  auto l = lines(text);
  // That is 28 lines: 6 of instructions, 3 around the examples heading, 4 examples of 4 lines, and
  // 3 blank lines between them. Fatal, since the code below indexes up to the last line.
  ASSERT_EQ(l.size(), 6u + 3u + 4u * 4u + 3u);
  // The wording is the generator's (MatchesItsGenerator); here only where the
  // placeholders sit: the date and the place in the first line, the place
  // again in the fourth.
  EXPECT_EQ(std::count(l[0].begin(), l[0].end(), '%'), 2);
  // The date's placeholder comes first. If "%v 7:00am" were missing, find would return npos, which
  // is not less than any position, and the check would fail.
  EXPECT_LT(l[0].find("%v 7:00am"), l[0].rfind("%v"));
  EXPECT_EQ(std::count(l[3].begin(), l[3].end(), '%'), 1);
  for (int i : {1, 2, 4, 5}) EXPECT_FALSE(l[i].empty()) << i;
  EXPECT_EQ(l[6], "");
  EXPECT_EQ(l[7], "Here are some examples:");
  EXPECT_EQ(l[8], "");

  // The entries are hourly and both ends count: Ross Island from 18:00 to 11:00 the next day makes
  // 18.
  struct Example {
    const char* place;
    std::size_t entries;
    const char* first;
    const char* last;
  } examples[] = {
      {"Berlin", 24, "2025-05-12T22:00:00Z", "2025-05-13T21:00:00Z"},
      {"San Francisco", 24, "2025-05-13T07:00:00Z", "2025-05-14T06:00:00Z"},
      {"Miami", 24, "2025-05-12T00:00:00Z", "2025-05-12T23:00:00Z"},
      {"Ross Island", 18, "2025-05-12T18:00:00Z", "2025-05-13T11:00:00Z"},
  };
  // Starts after the 9 lines checked above. Four blocks of 4 lines and 3 separators add 19, so it
  // must end at 28.
  std::size_t at = 9;
  for (int k = 0; k < 4; ++k) {
    const auto& ex = examples[k];
    SCOPED_TRACE(ex.place);
    if (k > 0) {
      EXPECT_EQ(l[at++], "");
    }
    EXPECT_EQ(l[at++], "Example " + std::to_string(k + 1) + ":");
    EXPECT_EQ(l[at++], "");
    const std::string& jsonLine = l[at++];
    const std::string& summary = l[at++];
    // Fatal because the array is read from offset 6, the length of "JSON: ".
    ASSERT_TRUE(jsonLine.starts_with("JSON: ["));
    ASSERT_TRUE(summary.starts_with("Summary: "));
    EXPECT_NE(summary.find(ex.place), std::string::npos);
    EXPECT_NE(summary.find("°C ("), std::string::npos);
    EXPECT_NE(summary.find("°F)"), std::string::npos);

    // Compact, with members in the order the API sends them.
    EXPECT_EQ(jsonLine.find(' ', 6), std::string::npos);
    auto entries = json::readDocument(std::string_view(jsonLine).substr(6));
    ASSERT_TRUE(entries) << entries.error().message();
    ASSERT_TRUE(entries->is_array());
    EXPECT_EQ(entries->size(), ex.entries);
    EXPECT_EQ(entries->front()["time"], ex.first);
    EXPECT_EQ(entries->back()["time"], ex.last);
    for (const auto& e : *entries) {
      const auto& d = e["data"];
      for (const char* key : {"air_pressure_at_sea_level", "air_temperature", "cloud_area_fraction",
                              "relative_humidity", "wind_from_direction", "wind_speed"}) {
        EXPECT_TRUE(d["instant"]["details"][key].is_number()) << key;
      }
      EXPECT_TRUE(d["next_12_hours"]["summary"]["symbol_code"].is_string());
      EXPECT_EQ(d["next_12_hours"]["details"], nlohmann::json::object());
      EXPECT_TRUE(d["next_1_hours"]["details"]["precipitation_amount"].is_number());
      EXPECT_TRUE(d["next_6_hours"]["details"]["precipitation_amount"].is_number());
    }
    // Member order is checked on the raw text, because nlohmann::json sorts object keys when it
    // parses and the order would be lost in entries.
    EXPECT_TRUE(jsonLine.starts_with(R"(JSON: [{"time":")"));
    EXPECT_NE(jsonLine.find(R"("next_1_hours":{"summary":{"symbol_code":")"), std::string::npos);
    // Whole numbers must be written without a fraction, as 18 and not 18.0.
    EXPECT_EQ(jsonLine.find(".0,"), std::string::npos);
    EXPECT_EQ(jsonLine.find(".0}"), std::string::npos);
  }
  EXPECT_EQ(at, l.size());
}

TEST(PromptTest, FillsDateAndNameInOrder) {
  std::string filled = fillPrompt(2025_y / 5 / 13, "San Francisco");
  auto l = lines(filled);
  auto tl = lines(promptTemplate());
  // Replaces the first remaining %v with each value in turn. Giving more values than the line has
  // placeholders would make replace throw, as find then returns npos.
  auto fill = [](std::string line, const std::vector<std::string>& values) {
    for (const auto& v : values) line.replace(line.find("%v"), 2, v);
    return line;
  };
  EXPECT_EQ(l[0], fill(tl[0], {"2025-05-13", "San Francisco"}));
  EXPECT_EQ(l[3], fill(tl[3], {"San Francisco"}));
  EXPECT_EQ(filled.find('%'), std::string::npos);
  // Three placeholders of 2 characters go, and a date of 10 and the name of 13, used twice, come
  // in: a net gain of 30.
  EXPECT_EQ(filled.size(), promptTemplate().size() - 6 + 10 + 2 * 13);

  EXPECT_EQ(isoDate(2025_y / 1 / 2), "2025-01-02");
  // A value holding a placeholder is not filled again.
  EXPECT_EQ(fillPlaceholders("%v and %v", {"%v", "b"}), "%v and b");
  // With fewer values than placeholders, the leftover %v stays in the text.
  EXPECT_EQ(fillPlaceholders("%v and %v", {"a"}), "a and %v");
}

// The examples are made by tools/make_prompt.js; the committed text must be
// what it makes.
TEST(PromptTest, MatchesItsGenerator) {
  testing::runWithInput({"node", std::string(SUNUP_SOURCE_DIR) + "/tools/make_prompt.js", "--check"}, "");
}

}  // namespace
}  // namespace sunup::summaries
