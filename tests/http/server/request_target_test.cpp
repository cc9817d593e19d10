/*
 * Checks decodeRequestTarget, which splits a request target into a decoded path and a raw query,
 * and escapePath, which turns a path back into text for a URL. One table holds accepted targets,
 * with or without scheme and host, next to refused ones; a round trip ties escapePath to
 * percentDecode.
 */
#include "http/server/request_target.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sunup::http {
namespace {

TEST(RequestTargetTest, SplitsAndDecodes) {
  struct Case {
    // A view can carry the NUL of the "/a%00b" row, whose expected path has an explicit length of
    // 4.
    std::string_view target;
    std::optional<std::pair<std::string_view, std::string_view>> want;  // path, query
  } cases[] = {
      {"/", {{"/", ""}}},
      {"/london", {{"/london", ""}}},
      {"/london?x=1", {{"/london", "x=1"}}},
      {"/london?", {{"/london", ""}}},
      {"/a?b?c", {{"/a", "b?c"}}},
      {"/caf%C3%A9%20x", {{"/caf\xC3\xA9 x", ""}}},
      {"/a%2fb", {{"/a/b", ""}}},
      {"/a+b", {{"/a+b", ""}}},
      {"/q?x=%20&y=%zz", {{"/q", "x=%20&y=%zz"}}},  // the query stays raw
      {"/%41%4a%4A", {{"/AJJ", ""}}},
      {"/a%00b", {{std::string_view("/a\0b", 4), ""}}},
      {"http://example.com/london?x=1", {{"/london", "x=1"}}},
      {"HTTPS://example.com:8443/a%20b", {{"/a b", ""}}},
      {"http://example.com", {{"/", ""}}},
      {"http://example.com?x", {{"/", "x"}}},
      {"/a%zz", std::nullopt},
      {"/a%4", std::nullopt},
      {"/a%", std::nullopt},
      {"/%g0", std::nullopt},
      {"", std::nullopt},
      {"*", std::nullopt},
      {"london", std::nullopt},
      {"example.com:443", std::nullopt},
      {"mailto:x@y", std::nullopt},
      {"1http://x/", std::nullopt},
  };
  for (const auto& c : cases) {
    // Starting with text in both makes a call that leaves the query unset, say for "/london", fail
    // the comparison.
    std::string path = "stale", query = "stale";
    bool ok = decodeRequestTarget(c.target, path, query);
    ASSERT_EQ(ok, c.want.has_value()) << c.target;
    if (!ok) continue;
    EXPECT_EQ(path, c.want->first) << c.target;
    EXPECT_EQ(query, c.want->second) << c.target;
  }
}

TEST(RequestTargetTest, EscapesPathsAsGoDoes) {
  EXPECT_EQ(escapePath("/london"), "/london");
  EXPECT_EQ(escapePath("/a b/caf\xC3\xA9"), "/a%20b/caf%C3%A9");
  EXPECT_EQ(escapePath("/a?b#c%d"), "/a%3Fb%23c%25d");
  EXPECT_EQ(escapePath("/-_.~$&+,:;=@"), "/-_.~$&+,:;=@");
  // CR and LF come out escaped, so a path placed in a header cannot begin a new header line.
  EXPECT_EQ(escapePath("/a\r\nSet-Cookie: x"), "/a%0D%0ASet-Cookie:%20x");
  EXPECT_EQ(escapePath("/!*'()"), "/%21%2A%27%28%29");
}

TEST(RequestTargetTest, EscapedPathDecodesBack) {
  // A slash followed by each byte value from 1 to 255, so both the escaped and the unescaped bytes
  // are covered.
  std::string all = "/";
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string decoded;
  ASSERT_TRUE(percentDecode(escapePath(all), decoded));
  EXPECT_EQ(decoded, all);
}

}  // namespace
}  // namespace sunup::http
