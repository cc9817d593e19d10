#include "http/server/clean_path.h"

#include <gtest/gtest.h>

#include <string>

namespace sunup::http {
namespace {

// Every rule of cleanPath alone and combined: repeated slashes, "." and ".."
// segments (also above the root), trailing slashes, rooted and relative
// paths, and the empty path.
TEST(CleanPathTest, GivesTheShortestLexicallyEqualPath) {
  struct Case {
    std::string_view path;
    std::string_view want;
  } cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      {"abc/", "abc"},
      {"/abc/def/", "/abc/def"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/..", "/"},
      {"/../a", "/a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cleanPath(c.path), c.want) << c.path;
  }
}

TEST(CleanPathTest, RequestPathsKeepTheirTrailingSlash) {
  struct Case {
    std::string_view path;
    std::string_view want;
  } cases[] = {
      {"/london", "/london"},
      {"//london", "/london"},
      {"/london/", "/london/"},
      {"/london//", "/london/"},
      {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a/.", "/a"},
      {"/..", "/"},
      {"/../", "/"},
      {"//", "/"},
      {"/", "/"},
      {"", "/"},
      {"london", "/london"},
      {"/.well-known/x", "/.well-known/x"},
      {"/a..b/...", "/a..b/..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonicalRequestPath(c.path), c.want) << c.path;
  }
}

// The quick check must agree with building the canonical form, for every
// rooted path over the characters that matter, up to a length of eight.
TEST(CleanPathTest, QuickCheckAgreesWithCanonicalForm) {
  const std::string alphabet = "/.a";
  std::vector<std::string> frontier = {"/"};
  int checked = 0;
  for (int len = 1; len <= 8; ++len) {
    std::vector<std::string> next;
    for (const auto& p : frontier) {
      EXPECT_EQ(isCanonicalRequestPath(p), canonicalRequestPath(p) == p) << p;
      ++checked;
      for (char c : alphabet) next.push_back(p + c);
    }
    frontier = std::move(next);
  }
  EXPECT_FALSE(isCanonicalRequestPath(""));
  EXPECT_FALSE(isCanonicalRequestPath("london"));
  EXPECT_GT(checked, 1000);
}

}  // namespace
}  // namespace sunup::http
