/*
 * Checks how entity tags are made from content, with the sha256sum program as reference, and how
 * an If-None-Match field is compared with a tag.
 */
#include "http/entity/etag.h"

#include <gtest/gtest.h>

#include "support/piped_process.h"

namespace sunup::http {
namespace {

TEST(ETagTest, StrongTagIsTheQuotedStartOfTheSha256) {
  for (std::string bytes : {std::string(), std::string("<!DOCTYPE html>"), std::string(3000, '\xff')}) {
    // sha256sum prints 64 hex digits first; the tag keeps 32 of them, which is 128 bits.
    std::string digest = testing::runWithInput({"sha256sum"}, bytes).substr(0, 32);
    EXPECT_EQ(strongETag(bytes), "\"" + digest + "\"");
  }
}

TEST(ETagTest, IfNoneMatchComparesWeaklyAndRejectsMalformedLists) {
  const std::string tag = "\"abc\"";
  // A malformed list matches nothing, even when it contains the tag, as in "x" "abc" without a
  // comma. The star counts only when it stands alone.
  const std::pair<const char*, bool> cases[] = {
      {"\"abc\"", true},
      {"W/\"abc\"", true},
      {"\"x\", \"abc\"", true},
      {"\"x\",W/\"abc\" , \"y\"", true},
      {", \"abc\",", true},
      {"*", true},
      {" * ", true},
      {"\"abcd\"", false},
      {"\"ab\"", false},
      {"abc", false},
      {"\"abc", false},
      {"\"x\" \"abc\"", false},
      {"\"a c\"", false},
      {"*, \"abc\"", false},
      {"w/\"abc\"", false},
      {"", false},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(ifNoneMatchMatches(field, tag), want) << field;
  EXPECT_TRUE(ifNoneMatchMatches("\"abc\"", "W/\"abc\""));
}

}  // namespace
}  // namespace sunup::http
