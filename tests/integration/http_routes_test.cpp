/*
 * Sends HTTP requests to a running service over real connections and compares status, headers and
 * body with the source files and seeded summaries. The fixture starts one service that its tests
 * share. Tables of Row go through runTable, which checks each answer and then hands it to
 * expectCommonHeaders; get fetches single pages for closer checks of the markup. The last test
 * starts a service of its own on an empty directory, because the shared one already has summaries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include <time.h>

#include "support/live_service.h"
#include "support/source_file.h"
#include "support/temp_dir.h"

namespace sunup {
namespace {

using testing::LiveService;
using testing::sourceFile;
using testing::SeededService;
using testing::TempDir;
using testutil::RawResponse;

const std::string kHTML = "text/html; charset=utf-8";
const std::string kPlain = "text/plain; charset=utf-8";
const std::string kPlainSummary = "Sunny spells, 18 degrees by noon.";
// Holds tags, both kinds of quote, lone < and > and a ready-made entity. The final &amp; catches
// an escaper that leaves existing entities alone: the page would then hold &amp;, which decodes to
// a bare & and no longer equals this text.
const std::string kHostileSummary = R"(<b>"Rain" & 'wind'</b><script>alert(1)</script> 5 < 7 > 3 &amp;)";
const std::string kUnknownId = "0190a000-0000-7000-8000-000000000000";

// How Row::body is compared. Use prefix where the rest of the page is not pinned, and empty for
// HEAD and for answers without content; empty ignores Row::body.
enum class Body { exact, prefix, empty };

struct Row {
  std::string method;
  std::string target;
  int status;
  std::optional<std::string> type;  // nullopt: no Content-Type at all
  Body match;
  std::string body;      // the whole body or its beginning
  std::string location;  // the Location header when not empty
};

// Headers every answer carries, and those none may carry.
void expectCommonHeaders(const RawResponse& r, const std::string& what) {
  const std::pair<const char*, const char*> everyAnswer[] = {
      {"Content-Security-Policy", "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  for (const auto& [name, value] : everyAnswer) {
    EXPECT_EQ(r.count(name), 1u) << what << ": " << name;
    EXPECT_EQ(r.header(name), value) << what;
  }
  // An ASSERT in a helper leaves only the helper: without exactly one Date the dereference below
  // is skipped, and the caller goes on.
  ASSERT_EQ(r.count("Date"), 1u) << what;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  std::string date = *r.header("Date");
  // strptime also accepts a one-digit day, so the length must be 29 as well, as in the sample
  // above. It returns null on a mismatch, hence the test of end before it is read, and the final
  // check for '\0' refuses text after GMT.
  std::tm tm{};
  const char* end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  EXPECT_TRUE(date.size() == 29 && end && *end == '\0') << what << ": " << date;
  for (const char* name : {"Expires", "Last-Modified", "Pragma", "Age", "Allow"})
    EXPECT_EQ(r.count(name), 0u) << what << " carries " << name;
}

// The text inside <p class="summary">…</p>.
std::string summaryElementText(const std::string& page) {
  const std::string open = "<p class=\"summary\">";
  auto start = page.find(open);
  // The text returned here equals no expected summary, so a page without the element fails in the
  // caller's comparison with a readable message.
  if (start == std::string::npos) return "(no summary element)";
  start += open.size();
  return page.substr(start, page.find("</p>", start) - start);
}

// Undoes HTML escaping in one pass from left to right and never reads its own output again.
// Replacing one entity after another over the whole string could decode twice: here &amp;lt;
// becomes & at position 0, i moves to 5, and lt; is copied as it stands, giving &lt; and not <.
std::string decodeEntities(std::string s) {
  const std::pair<std::string, std::string> entities[] = {{"&lt;", "<"},   {"&gt;", ">"},   {"&#34;", "\""},
                                                         {"&quot;", "\""}, {"&#39;", "'"},  {"&#x27;", "'"},
                                                         {"&amp;", "&"}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool matched = false;
    for (const auto& [from, to] : entities) {
      if (s.compare(i, from.size(), from) == 0) {
        out += to;
        i += from.size();
        matched = true;
        break;
      }
    }
    if (!matched) out += s[i++];
  }
  return out;
}

// One service for the suite, started with stored summaries for london and
// paris and none for any other location.
class HTTPRoutesTest : public ::testing::Test {
 protected:
  // Runs once before the first test, when no fixture object exists yet, which is why suite_ is
  // static.
  static void SetUpTestSuite() { suite_ = new SeededService({{"london", kPlainSummary}, {"paris", kHostileSummary}}); }
  static void TearDownTestSuite() { delete suite_; }
  // A failed ASSERT in SetUp keeps the test body from running, so each test reports a service that
  // did not start instead of failing at its first request.
  void SetUp() override { ASSERT_TRUE(suite_->ready()) << suite_->err(); }
  static LiveService& service() { return suite_->service(); }

  // Runs every row over one kept-alive connection, so an answer that sent
  // more or fewer bytes than it announced (a HEAD with a body) spoils the next.
  void runTable(const std::vector<Row>& rows) {
    auto client = service().connect();
    ASSERT_TRUE(client) << client.error().message();
    for (const auto& row : rows) {
      std::string what = row.method + " " + row.target;
      auto r = client->exchange(testing::httpRequest(row.method, row.target), row.method == "HEAD");
      // Ends the table, since the later rows need the same connection. The EXPECT checks below let
      // the next row run.
      ASSERT_TRUE(r) << what << ": " << r.error().message();
      EXPECT_EQ(r->status, row.status) << what;
      // Both sides are optional: a row with nullopt passes only if the header is absent.
      EXPECT_EQ(r->header("Content-Type"), row.type) << what;
      switch (row.match) {
        case Body::exact: EXPECT_EQ(r->body, row.body) << what; break;
        case Body::prefix: EXPECT_TRUE(r->body.starts_with(row.body)) << what << ": " << r->body.substr(0, 200); break;
        case Body::empty: EXPECT_EQ(r->body, "") << what; break;
      }
      // An empty location is a check of its own: the answer must not carry the header at all.
      if (!row.location.empty()) EXPECT_EQ(r->header("Location"), row.location) << what;
      else EXPECT_EQ(r->count("Location"), 0u) << what;
      expectCommonHeaders(*r, what);
    }
  }

  // Fetches one page on a connection of its own. A failure comes back as text, such as "status
  // 404", so callers must look at the content before they take it for a page.
  std::string get(const std::string& target) {
    auto client = service().connect();
    if (!client) return "connect: " + client.error().message();
    auto r = client->exchange(testing::httpRequest("GET", target));
    if (!r) return "exchange: " + r.error().message();
    return r->status == 200 ? r->body : "status " + std::to_string(r->status);
  }

  static SeededService* suite_;
};

SeededService* HTTPRoutesTest::suite_ = nullptr;

TEST_F(HTTPRoutesTest, PagesFilesAndRefusals) {
  const std::string index = sourceFile("web/index.html");
  const std::string instructions = sourceFile("web/instructions.html");
  const std::string key = service().env().at("VAPID_PUBLIC_KEY_BASE64");
  ASSERT_TRUE(index.starts_with("<!DOCTYPE html>"));
  // HEAD rows expect the type of the matching GET with no body. Methods are not treated alike on
  // every path: DELETE on /instructions gets the page, while POST on / and PUT on /vapid get 405.
  // The 301 rows show that the query survives cleaning: //london?x=1 leads to /london?x=1.
  runTable({
      {"GET", "/", 200, kHTML, Body::exact, index, ""},
      {"POST", "/", 405, std::nullopt, Body::empty, "", ""},
      {"HEAD", "/", 200, kHTML, Body::empty, "", ""},
      {"GET", "/?city=london", 200, kHTML, Body::exact, index, ""},
      {"GET", "/instructions", 200, kHTML, Body::exact, instructions, ""},
      {"HEAD", "/instructions", 200, kHTML, Body::empty, "", ""},
      {"DELETE", "/instructions", 200, kHTML, Body::exact, instructions, ""},
      {"GET", "/vapid", 200, kPlain, Body::exact, key, ""},
      {"GET", "/vapid?x=1", 200, kPlain, Body::exact, key, ""},
      {"PUT", "/vapid", 405, std::nullopt, Body::empty, "", ""},
      {"HEAD", "/vapid", 200, kPlain, Body::empty, "", ""},
      {"GET", "/style.css", 200, "text/css; charset=utf-8", Body::exact, sourceFile("web/style.css"), ""},
      {"GET", "/sw.js", 200, "text/javascript; charset=utf-8", Body::exact, testing::servedFile("web/sw.js"), ""},
      {"GET", "/summary.js", 200, "text/javascript; charset=utf-8", Body::exact, sourceFile("web/summary.js"), ""},
      {"GET", "/manifest.json", 200, "application/json", Body::exact, sourceFile("web/manifest.json"), ""},
      {"GET", "/summary.html", 200, kHTML, Body::exact, sourceFile("web/summary.html"), ""},
      {"GET", "/index.html", 200, kHTML, Body::exact, index, ""},
      {"GET", "/instructions.html", 200, kHTML, Body::exact, instructions, ""},
      {"GET", "/favicon.png", 200, "image/png", Body::exact, sourceFile("web/favicon.png"), ""},
      {"GET", "/hero.png", 200, "image/png", Body::exact, sourceFile("web/hero.png"), ""},
      {"HEAD", "/style.css", 200, "text/css; charset=utf-8", Body::empty, "", ""},
      {"GET", "/register-sw.js", 200, "text/javascript; charset=utf-8", Body::exact, sourceFile("web/register-sw.js"), ""},
      {"GET", "/icon-512.png", 200, "image/png", Body::exact, sourceFile("web/icon-512.png"), ""},
      {"GET", "/apple-touch-icon.png", 200, "image/png", Body::exact, sourceFile("web/apple-touch-icon.png"), ""},
      {"GET", "/fonts/OFL.txt", 404, kHTML, Body::prefix, "<!DOCTYPE html>", ""},
      {"POST", "/style.css", 405, std::nullopt, Body::empty, "", ""},
      {"GET", "/web/style.css", 404, kHTML, Body::prefix, "<!DOCTYPE html>", ""},
      {"GET", "/style.css/", 404, kHTML, Body::prefix, "<!DOCTYPE html>", ""},
      {"GET", "/nothing-here.txt", 404, kHTML, Body::prefix, "<!DOCTYPE html>", ""},
      {"GET", "/sf", 404, kHTML, Body::prefix, "<!DOCTYPE html>", ""},  // a location without a summary
      {"HEAD", "/sf", 404, kHTML, Body::empty, "", ""},
      {"OPTIONS", "*", 200, std::nullopt, Body::empty, "", ""},  // answered by the server itself
      {"GET", "/London", 404, kHTML, Body::prefix, "<!DOCTYPE html>", ""},
      {"GET", "/london/", 404, kHTML, Body::prefix, "<!DOCTYPE html>", ""},
      // Unclean paths never reach the handler.
      {"GET", "//london", 301, std::nullopt, Body::empty, "", "/london"},
      {"GET", "//london?x=1", 301, std::nullopt, Body::empty, "", "/london?x=1"},
      {"GET", "/./style.css", 301, std::nullopt, Body::empty, "", "/style.css"},
      {"GET", "/london/../vapid", 301, std::nullopt, Body::empty, "", "/vapid"},
      // Anything beginning with "registrations" belongs to the registration API.
      {"GET", "/registrations", 405, std::nullopt, Body::empty, "", ""},
      {"HEAD", "/registrations", 405, std::nullopt, Body::empty, "", ""},
      {"GET", "/registrationsXYZ", 405, std::nullopt, Body::empty, "", ""},
      {"GET", "/registrations.html", 405, std::nullopt, Body::empty, "", ""},
      {"PATCH", "/registrations", 405, std::nullopt, Body::empty, "", ""},
      {"DELETE", "/registrationsXYZ/" + kUnknownId, 404, std::nullopt, Body::empty, "", ""},
      {"DELETE", "/registrations/", 404, std::nullopt, Body::empty, "", ""},
  });
}

// These rows need the summaries stored before the start to be loaded at
// start-up.
TEST_F(HTTPRoutesTest, SummaryPagesFromStoredSummaries) {
  // %6C is the letter l, so /%6Condon must reach the page for london. Matching is exact otherwise:
  // a capital letter or a trailing slash gives 404.
  runTable({
      {"GET", "/london", 200, kHTML, Body::prefix, "<!DOCTYPE html>", ""},
      {"GET", "/london?x=1", 200, kHTML, Body::prefix, "<!DOCTYPE html>", ""},
      {"GET", "/%6Condon", 200, kHTML, Body::prefix, "<!DOCTYPE html>", ""},
      {"HEAD", "/london", 200, kHTML, Body::empty, "", ""},
      {"POST", "/london", 405, std::nullopt, Body::empty, "", ""},
      {"DELETE", "/london", 405, std::nullopt, Body::empty, "", ""},
      {"GET", "/London", 404, kHTML, Body::prefix, "<!DOCTYPE html>", ""},
      {"GET", "/london/", 404, kHTML, Body::prefix, "<!DOCTYPE html>", ""},
  });

  std::string page = get("/london");
  EXPECT_EQ(summaryElementText(page), kPlainSummary);
  EXPECT_NE(page.find("<title>Sunup weather for London</title>"), std::string::npos) << page;
  EXPECT_NE(page.find("data-loc=\"london\""), std::string::npos) << page;
  EXPECT_NE(page.find("https://sunup.example.org/london\""), std::string::npos) << page;
  EXPECT_EQ(page.find("{{"), std::string::npos) << page;
  EXPECT_EQ(get("/london?x=1"), page);
}

TEST_F(HTTPRoutesTest, SummaryMarkupIsShownAsText) {
  // The page for london serves as the measure: its summary has no markup, so its tags and lines
  // are the template's alone.
  std::string plain = get("/london");
  std::string hostile = get("/paris");
  // get returns failures as text, and two equal ones such as "status 500" would pass the counts
  // below, each with no < and no line break.
  ASSERT_TRUE(plain.starts_with("<!DOCTYPE html>")) << plain;
  ASSERT_TRUE(hostile.starts_with("<!DOCTYPE html>")) << hostile;

  std::string shown = summaryElementText(hostile);
  EXPECT_EQ(shown.find_first_of("<>\"'"), std::string::npos) << shown;
  EXPECT_EQ(decodeEntities(shown), kHostileSummary) << shown;
  EXPECT_NE(hostile.find("<title>Sunup weather for Paris</title>"), std::string::npos);
  // Same tags, same lines: the summary added no markup.
  EXPECT_EQ(std::ranges::count(hostile, '<'), std::ranges::count(plain, '<'));
  EXPECT_EQ(std::ranges::count(hostile, '\n'), std::ranges::count(plain, '\n'));
  EXPECT_EQ(hostile.find("<script>alert"), std::string::npos);
}

TEST(HTTPRoutesWithoutSummaryTest, LocationPageIsNotFoundUntilASummaryExists) {
  // Declared before the service, so the directory is destroyed after it.
  TempDir dir;
  LiveService service(dir.path(), testing::isolatedServiceEnv());
  ASSERT_TRUE(service.ready()) << service.err();
  auto client = service.connect();
  ASSERT_TRUE(client) << client.error().message();
  const std::pair<const char*, const char*> pages[] = {
      {"/london", "No summary for London yet. A new one is made every day at 07:00 London time."},
      {"/nyc", "No summary for New York City yet. A new one is made every day at 07:00 New York City time."},
  };
  for (const auto& [target, text] : pages) {
    auto r = client->exchange(testing::httpRequest("GET", target));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 404) << target;
    EXPECT_EQ(r->header("Content-Type"), kHTML) << target;
    // no-cache lets a cache keep the answer but makes it ask again before each reuse, so this page
    // does not linger once a summary exists.
    EXPECT_EQ(r->header("Cache-Control"), "no-cache") << target;
    EXPECT_EQ(r->count("ETag"), 0u) << target;
    EXPECT_EQ(summaryElementText(r->body), text) << target;
    expectCommonHeaders(*r, target);
  }
  auto index = client->exchange(testing::httpRequest("GET", "/"));
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->status, 200);
}

}  // namespace
}  // namespace sunup
