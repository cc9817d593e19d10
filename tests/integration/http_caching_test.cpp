/*
 * Sends raw HTTP requests to a running service and checks what a browser or cache relies on:
 * Cache-Control, ETag, Vary, gzip and 304 answers. One SeededService is started for the whole
 * suite and shared by its tests, which only read from it. targets() lists what is served and how
 * each item should behave, and three of the tests walk through that list with fetch(). Expected
 * bodies come from the source tree, and the font paths from the style sheet itself, so a font
 * named there is covered without a change here.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/live_service.h"
#include "support/piped_process.h"
#include "support/source_file.h"

namespace sunup {
namespace {

using testing::LiveService;
using testing::servedFile;
using testing::sourceFile;
using testing::SeededService;
using testutil::RawResponse;

// The font files style.css names, as paths from the site's root.
std::vector<std::string> fontPaths() {
  std::vector<std::string> out;
  std::string css = sourceFile("web/style.css");
  const std::string open = "url(/fonts/";
  for (auto at = css.find(open); at != std::string::npos; at = css.find(open, at + 1)) {
    // Skips the four characters of "url(" but keeps the slash, so "url(/fonts/a.woff2)" gives
    // "/fonts/a.woff2". The path ends at the next closing parenthesis, so the name must be written
    // without quotes.
    auto start = at + 4;
    out.push_back(css.substr(start, css.find(')', start) - start));
  }
  return out;
}

const char* kPage = "no-cache";
const char* kFile = "max-age=600";
const char* kFont = "max-age=31536000, immutable";

// One served path and what to expect of it. With compressed set, a client that accepts gzip gets a
// second representation with its own tag; otherwise the answer is the same whatever the client
// accepts.
struct Target {
  std::string path;
  std::string source;  // file in the source tree with the identity bytes; empty: not a plain file
  const char* cacheControl;
  bool compressed;
};

class HTTPCachingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::map<std::string, std::string> summaries{{"london", "Dry and bright, 21 degrees by the afternoon."}};
    suite_ = new SeededService(summaries);
  }
  static void TearDownTestSuite() { delete suite_; }
  // Runs before each test, so a service that did not start fails each of them with its own error
  // output instead of a row of failed connections.
  void SetUp() override { ASSERT_TRUE(suite_->ready()) << suite_->err(); }
  static LiveService& service() { return suite_->service(); }

  // Sends one request on a new connection. The headers argument must end each field with CRLF, as
  // the blank line that closes the request is added right after it. On failure the test is marked
  // as failed and an empty response returned, so the caller's loop goes on to the next target.
  static RawResponse fetch(const std::string& method, const std::string& path, const std::string& headers = "") {
    auto client = service().connect();
    if (!client) {
      ADD_FAILURE() << client.error().message();
      return {};
    }
    // The last argument marks a HEAD request, whose answer can state a Content-Length with no body
    // after it.
    auto r = client->exchange(method + " " + path + " HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n", method == "HEAD");
    if (!r) {
      ADD_FAILURE() << method << " " << path << ": " << r.error().message();
      return {};
    }
    return *r;
  }

  static std::vector<Target> targets() {
    std::vector<Target> t = {
        {"/", "web/index.html", kPage, true},
        {"/instructions", "web/instructions.html", kPage, true},
        {"/london", "", kPage, true},
        {"/vapid", "", kPage, false},  // 87 characters: gzip would only add
        {"/style.css", "web/style.css", kFile, true},
        {"/summary.js", "web/summary.js", kFile, true},
        {"/sw.js", "web/sw.js", kFile, true},
        {"/register-sw.js", "web/register-sw.js", kFile, true},
        {"/manifest.json", "web/manifest.json", kFile, true},
        {"/summary.html", "web/summary.html", kPage, true},
        {"/favicon.png", "web/favicon.png", kFile, false},
        {"/logo.png", "web/logo.png", kFile, false},
    };
    for (const auto& font : fontPaths()) t.push_back({font, "web" + font, kFont, false});
    return t;
  }

  static SeededService* suite_;
};

SeededService* HTTPCachingTest::suite_ = nullptr;

// entity-tag = [ "W/" ] DQUOTE *etagc DQUOTE, etagc = %x21 / %x23-7E / obs-text;
// strong: no "W/". Ours are never empty and ASCII.
bool isStrongETag(const std::string& tag) {
  // Three characters is the shortest tag with anything between its quotes. A weak tag fails here
  // too, because it begins with W and not with a quote.
  if (tag.size() < 3 || tag.front() != '"' || tag.back() != '"') return false;
  for (char c : tag.substr(1, tag.size() - 2))
    if (c < 0x21 || c == '"' || c > 0x7e) return false;
  return true;
}

TEST_F(HTTPCachingTest, GzipWhenAcceptedAndTheSameBytesWhenNot) {
  for (const auto& t : targets()) {
    SCOPED_TRACE(t.path);
    // Sent without Accept-Encoding, this is the baseline for the identity bytes, tag and type that
    // the answers below are measured against.
    RawResponse plain = fetch("GET", t.path);
    ASSERT_EQ(plain.status, 200);
    EXPECT_EQ(plain.count("Content-Encoding"), 0u);
    if (!t.source.empty()) {
      EXPECT_EQ(plain.body, servedFile(t.source));
    }
    EXPECT_EQ(plain.header("Cache-Control"), t.cacheControl);
    ASSERT_TRUE(plain.header("ETag"));
    EXPECT_TRUE(isStrongETag(*plain.header("ETag"))) << *plain.header("ETag");

    // A browser's usual field, one with gzip refused, and one with only "*".
    const std::pair<std::string, bool> asks[] = {
        {"Accept-Encoding: gzip, deflate, br, zstd\r\n", t.compressed},
        {"Accept-Encoding: br;q=1.0, GZIP;q=0.5\r\n", t.compressed},
        {"Accept-Encoding: gzip;q=0, br\r\n", false},
        {"Accept-Encoding: *\r\n", t.compressed},
        {"Accept-Encoding: identity\r\n", false},
    };
    // Coding names are matched without regard to case and a weight of 0 means refusal, so
    // "GZIP;q=0.5" gets gzip and "gzip;q=0, br" gets the plain bytes.
    for (const auto& [ask, gzipped] : asks) {
      SCOPED_TRACE(ask);
      RawResponse r = fetch("GET", t.path, ask);
      ASSERT_EQ(r.status, 200);
      // Vary is expected on the plain answers of a compressed target as well: without it a shared
      // cache could hand a stored copy to a client that asked for the other form.
      EXPECT_EQ(r.header("Vary"), t.compressed ? std::optional<std::string>("Accept-Encoding") : std::nullopt);
      EXPECT_EQ(r.header("Content-Type"), plain.header("Content-Type"));
      EXPECT_EQ(r.header("Cache-Control"), t.cacheControl);
      if (!gzipped) {
        EXPECT_EQ(r.count("Content-Encoding"), 0u);
        EXPECT_EQ(r.body, plain.body);
        EXPECT_EQ(r.header("ETag"), plain.header("ETag"));
        continue;
      }
      EXPECT_EQ(r.header("Content-Encoding"), "gzip");
      EXPECT_LT(r.body.size(), plain.body.size());
      // Debian's gzip, not our zlib, reads it back.
      EXPECT_EQ(testing::runWithInput({"gzip", "-dc"}, r.body), plain.body);
      // Another representation, so another strong tag.
      ASSERT_TRUE(r.header("ETag"));
      EXPECT_TRUE(isStrongETag(*r.header("ETag")));
      EXPECT_NE(r.header("ETag"), plain.header("ETag"));
    }
  }
}

TEST_F(HTTPCachingTest, MatchingIfNoneMatchGets304) {
  const std::string gzip = "Accept-Encoding: gzip\r\n";
  for (const auto& t : targets()) {
    SCOPED_TRACE(t.path);
    // The fallback keeps a missing tag from breaking the test: substr(1, ...) on an empty string
    // would throw, while "(none)" lets the cases run and fail in the ordinary way.
    const std::string tag = fetch("GET", t.path).header("ETag").value_or("(none)");
    // Equal to tag where the target has no gzip form, which is why the last case expects 304 there
    // and 200 for compressed targets.
    const std::string gzipTag = fetch("GET", t.path, gzip).header("ETag").value_or("(none)");
    struct Case {
      std::string headers;
      int status;
    } const cases[] = {
        {"If-None-Match: " + tag + "\r\n", 304},
        {"If-None-Match: \"other\", " + tag + "\r\n", 304},
        {"If-None-Match: W/" + tag + "\r\n", 304},  // If-None-Match compares weakly
        {"If-None-Match: *\r\n", 304},
        {"If-None-Match: \"other\"\r\n", 200},
        {"If-None-Match: " + tag.substr(1, tag.size() - 2) + "\r\n", 200},  // unquoted: malformed
        {gzip + "If-None-Match: " + gzipTag + "\r\n", 304},
        // The client's copy is the other representation: it must get this one.
        {"If-None-Match: " + gzipTag + "\r\n", t.compressed ? 200 : 304},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.headers);
      for (const char* method : {"GET", "HEAD"}) {
        RawResponse r = fetch(method, t.path, c.headers);
        EXPECT_EQ(r.status, c.status) << method;
        // The checks below are for 304 alone. It has no body and here no Content-Length, but must
        // repeat the caching fields so that the client can refresh its stored copy.
        if (c.status != 304) continue;
        EXPECT_EQ(r.body, "") << method;
        EXPECT_EQ(r.count("Content-Length"), 0u) << method;
        EXPECT_EQ(r.header("Cache-Control"), t.cacheControl) << method;
        EXPECT_TRUE(r.header("ETag")) << method;
        EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << method;
      }
    }
  }
}

// Each target is asked for twice, plain and with gzip, since the headers of a HEAD answer must
// describe the representation that the same GET would have chosen.
TEST_F(HTTPCachingTest, HeadAnswersWhatGetWouldWithoutTheBody) {
  for (const auto& t : targets()) {
    for (const std::string ask : {"", "Accept-Encoding: gzip\r\n"}) {
      SCOPED_TRACE(t.path + " " + ask);
      RawResponse get = fetch("GET", t.path, ask);
      RawResponse head = fetch("HEAD", t.path, ask);
      EXPECT_EQ(head.status, get.status);
      EXPECT_EQ(head.body, "");
      // The length is that of the body GET sent, so with gzip it is the compressed size.
      EXPECT_EQ(head.header("Content-Length"), std::to_string(get.body.size()));
      for (const char* name : {"Content-Type", "Content-Encoding", "ETag", "Cache-Control", "Vary"})
        EXPECT_EQ(head.header(name), get.header(name)) << name;
    }
  }
}

// Fonts are served as immutable for a year, so changed bytes need a new name to reach clients that
// hold the old file. This ties the name to the contents.
TEST_F(HTTPCachingTest, FontNamesCarryTheHashOfTheirBytes) {
  auto fonts = fontPaths();
  ASSERT_EQ(fonts.size(), 2u) << "latin and latin-ext";
  for (const auto& path : fonts) {
    SCOPED_TRACE(path);
    RawResponse r = fetch("GET", path);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "font/woff2");
    // "/fonts/geist-SUBSET.HASH.woff2"
    ASSERT_TRUE(path.starts_with("/fonts/geist-") && path.ends_with(".woff2"));
    // Drops the six characters of ".woff2", so that the last dot left is the one before the hash.
    std::string stem = path.substr(0, path.size() - 6);
    std::string hash = stem.substr(stem.rfind('.') + 1);
    ASSERT_EQ(hash.size(), 10u);
    // sha256sum prints the digest first, in lower-case hex, so the first ten characters of its
    // output are compared with those in the name.
    EXPECT_EQ(testing::runWithInput({"sha256sum"}, r.body).substr(0, 10), hash);
  }
}

}  // namespace
}  // namespace sunup
