/*
 * Pins the text of log lines: how a value is quoted, how level, message and attributes are joined,
 * and the local time that heads a line. Formatting is tested through pure functions, and full
 * lines are caught by a replaced output sink.
 */
#include "core/log.h"

#include <gtest/gtest.h>

namespace sunup::log {
namespace {

TEST(LogTest, QuotesValuesOnlyWhenNeeded) {
  struct Case {
    std::string value;
    std::string want;
  } cases[] = {
      {"london", "london"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nend", "\"line\\nend\""},
      {"bell\x07", "\"bell\\a\""},
      {"esc\x1b", "\"esc\\x1b\""},
      {"bad\xff", "\"bad\\xff\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"nb\xc2\xa0sp", "\"nb\xc2\xa0sp\""},
      {"zw\xe2\x80\x8b", "\"zw\\u200b\""},
      {"back\\slash", "back\\slash"},
      {"london,paris", "london,paris"},
  };
  for (const auto& c : cases) {
    // Spaces, equals signs, quotes, control bytes and broken UTF-8 force quotes. A backslash alone
    // does not, and neither does ordinary non-ASCII text such as an accented letter.
    EXPECT_EQ(formatValue(Attr("k", c.value)), c.want) << c.value;
  }
  EXPECT_EQ(formatValue(Attr("count", 0)), "0");
  EXPECT_EQ(formatValue(Attr("error", Error("missing env: A, B"))), "\"missing env: A, B\"");
}

TEST(LogTest, RecordLayout) {
  EXPECT_EQ(formatRecord(Level::info, "starting Sunup...", {}), "INFO starting Sunup...");
  EXPECT_EQ(formatRecord(Level::warn, "unable to cache generated weather summary to db",
                         {{"location", "london"}, {"error", Error("database is locked")}}),
            "WARN unable to cache generated weather summary to db location=london "
            "error=\"database is locked\"");
  EXPECT_EQ(formatRecord(Level::error, "x", {{"count", 3}}), "ERROR x count=3");
}

TEST(LogTest, TimeHeadIsLocalDateAndTime) {
  std::string head = timeHead(std::chrono::system_clock::now());
  // Ten characters of date, a space and eight of time make 19; the checks below cover just the
  // separators, since the digits depend on the clock.
  ASSERT_EQ(head.size(), 19u);
  EXPECT_EQ(head[4], '/');
  EXPECT_EQ(head[7], '/');
  EXPECT_EQ(head[10], ' ');
  EXPECT_EQ(head[13], ':');
  EXPECT_EQ(head[16], ':');
}

TEST(LogTest, PlainLineAddsLineEndOnlyWhenMissing) {
  std::vector<std::string> lines;
  setSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  plain("hello");
  plain("world\n");
  // The sink holds a reference to lines, so it has to be removed before that vector goes out of
  // scope.
  setSinkForTesting(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  // Skips the 19-character time head, whose value changes from run to run.
  EXPECT_EQ(lines[0].substr(19), " hello\n");
  EXPECT_EQ(lines[1].substr(19), " world\n");
}

}  // namespace
}  // namespace sunup::log
