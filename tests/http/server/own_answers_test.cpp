/*
 * Runs answerItself over a table of requests to see which ones it answers without a handler, with
 * what status, and whether the connection is kept. Where it gives an answer, the row also fixes
 * the redirect target, if there is one.
 */
#include "http/server/own_answers.h"

#include <gtest/gtest.h>

namespace sunup::http {
namespace {

TEST(OwnAnswersTest, AnswersWhatNeedsNoHandler) {
  struct Case {
    const char* method;
    const char* target;
    int version;
    bool hasHost;
    int status;  // 0: the handler answers
    bool keepAlive;
    const char* location;  // of a 301
  } cases[] = {
      {"GET", "/london", 11, true, 0, true, nullptr},
      {"GET", "/london", 10, false, 0, true, nullptr},
      {"GET", "/london", 11, false, 400, false, nullptr},
      {"OPTIONS", "*", 11, true, 200, true, nullptr},
      {"GET", "*", 11, true, 400, false, nullptr},
      {"GET", "/a%zz", 11, true, 400, false, nullptr},
      {"GET", "//a/./b?q=1", 11, true, 301, true, "/a/b?q=1"},
      {"GET", "/a/../b", 11, true, 301, true, "/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request r;
    r.method = c.method;
    r.target = c.target;
    auto own = answerItself(r, c.version, c.hasHost);
    // With no answer of its own, answerItself must still have filled r.path; "/london" has nothing
    // to decode or split off, so the path equals the target.
    if (c.status == 0) {
      EXPECT_FALSE(own);
      EXPECT_EQ(r.path, c.target);
      continue;
    }
    ASSERT_TRUE(own);
    EXPECT_EQ(own->response.status, c.status);
    EXPECT_EQ(own->keepAlive, c.keepAlive);
    if (c.location) {
      // Location is the only header of a redirect; "//a/./b?q=1" becomes "/a/b?q=1", the path
      // tidied and the query kept.
      ASSERT_EQ(own->response.headers.size(), 1u);
      EXPECT_EQ(own->response.headers[0].first, "Location");
      EXPECT_EQ(own->response.headers[0].second, c.location);
    }
  }
}

}  // namespace
}  // namespace sunup::http
