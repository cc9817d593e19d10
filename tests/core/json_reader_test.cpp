/*
 * Checks JSON reading from text through two entry points: one takes the first value and ignores
 * the rest, the other accepts nothing but whitespace after it. The table test writes each parsed
 * value back, so a mismatch there can come from the reader or the writer.
 */
#include "core/json_reader.h"

#include <gtest/gtest.h>

#include "core/json_writer.h"

namespace sunup::json {
namespace {

TEST(JSONReaderTest, FirstValueIgnoresWhatFollows) {
  struct Case {
    std::string text;
    std::string want;  // written back; empty = must fail
  } cases[] = {
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {"[1,2]]]", "[1,2]"},
      {"null{", "null"},
      {"  \"x\"\n<html>", R"("x")"},
      {"12abc", "12"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
      {"", ""},
      {"   ", ""},
      {R"({"properties":{"timeseries":[)", ""},
      {R"({"a":tru)", ""},
      {"<!DOCTYPE html>", ""},
      {"Service unavailable", ""},
  };
  for (const auto& c : cases) {
    auto v = readFirstValue(c.text);
    if (c.want.empty()) {
      EXPECT_FALSE(v) << c.text;
    } else {
      // ASSERT rather than EXPECT, because the next line dereferences v.
      ASSERT_TRUE(v) << c.text << ": " << v.error().message();
      EXPECT_EQ(write(*v).value(), c.want) << c.text;
    }
  }
}

TEST(JSONReaderTest, DocumentAllowsOnlyWhitespaceAfter) {
  EXPECT_TRUE(readDocument("{\"a\":1}\n  "));
  EXPECT_FALSE(readDocument(R"({"a":1}x)"));
  EXPECT_FALSE(readDocument(""));
}

TEST(JSONReaderTest, InvalidUTF8InStringsBecomesReplacement) {
  auto v = readFirstValue("[\"ok\xff\xc3\"]");
  ASSERT_TRUE(v) << v.error().message();
  // Each broken byte becomes its own U+FFFD (ef bf bd): ff can never occur in UTF-8, and c3 lacks
  // its continuation byte because the closing quote follows. Outside a string, the same ff is a
  // syntax error.
  EXPECT_EQ((*v)[0].get<std::string>(), "ok\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_FALSE(readFirstValue("[1,\xff]"));
}

TEST(JSONReaderTest, RefusesDeepNesting) {
  std::string ok(kMaxDepth, '[');
  ok += std::string(kMaxDepth, ']');
  EXPECT_TRUE(readFirstValue(ok));
  std::string deep(kMaxDepth + 1, '[');
  deep += std::string(kMaxDepth + 1, ']');
  auto r = readFirstValue(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("depth"), std::string::npos);
  // Only unclosed brackets: must fail on depth long before memory runs low.
  EXPECT_FALSE(readFirstValue(std::string(1 << 20, '[')));
}

}  // namespace
}  // namespace sunup::json
