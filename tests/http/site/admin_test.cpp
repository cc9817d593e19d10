/*
 * Calls handleAdminRequest directly with hand-built requests, so no socket is involved. The
 * fixture assembles an AdminSite from a summary store, a registry, a serving flag, a store probe
 * and a publish callback that records what it is given; the tests change those pieces between
 * calls and compare the answers. Health is followed from missing summaries through not serving to
 * ok, and against PostgreSQL through a stop and a restart. Pushes and refused requests are driven
 * by tables, and the metrics test compares the stored count before and after a deletion.
 */
#include "http/site/admin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "storage/open_database.h"
#include "support/postgres_server.h"
#include "support/registry_fixture.h"

namespace sunup::http {
namespace {

using sunup::testing::body;

// Declaration order matters here: site comes last because its initializer uses the metrics, store,
// flag and probe above it. The tests change store and serving after construction and expect the
// handler to notice, so site has to refer to these members, not copy them.
class AdminTest : public sunup::testing::RegistryFixture {
 protected:
  // The key list is empty in site's initializer and filled here from the fixture's locations, when
  // all members exist.
  AdminTest() {
    for (const auto& entry : locations) site.locationKeys.push_back(entry.first);
  }

  Response call(const std::string& method, const std::string& path) {
    Request r;
    r.method = method;
    r.path = path;
    r.target = path;
    return handleAdminRequest(site, r);
  }

  // PushNowAnswers rebuilds this exact sentence from the key to check what was published, so the
  // wording must change in both places.
  void summarizeAll() {
    for (const auto& key : site.locationKeys) store.set(key, "Sunny in " + key + ".");
  }

  struct Published {
    std::string key, text;
  };

  Metrics metrics;
  summaries::SummaryStore store{nullptr};
  std::atomic<bool> serving{false};
  std::vector<Published> published;
  // Success by default; a test assigns an error to make the publish callback fail.
  Result<void> publishResult;
  StoreProbe probe{[this] { return db->ping(); }, std::chrono::seconds(5)};
  AdminSite site{metrics, store, *registry,
                 [this](const std::string& key, const std::string& text) -> Result<std::uint64_t> {
                   // Recorded before the failure is considered, so a push that fails still shows
                   // up in published. On success the number of recipients is returned, which the
                   // answer reports as subscribers.
                   published.push_back({key, text});
                   if (!publishResult) return fail(publishResult.error());
                   return registry->recipients(key).size();
                 },
                 {}, serving, probe};
};

TEST_F(AdminTest, HealthNamesWhatIsMissing) {
  store.set("london", "Rain.");
  Response r = call("GET", "/healthz");
  EXPECT_EQ(r.status, 503);
  // Expected text in the order of locationKeys: with the keys london, nyc and paris it would be
  // "nyc, paris".
  std::string missing;
  for (const auto& key : site.locationKeys)
    if (key != "london") missing += (missing.empty() ? "" : ", ") + key;
  // serving is still false here as well, so this also pins the order of the checks: missing
  // summaries are reported before not serving.
  EXPECT_EQ(r.body(), "no summary yet for " + missing + "\n");

  summarizeAll();
  r = call("GET", "/healthz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body(), "not serving yet\n");

  // On SQLite, whose file always answers.
  serving = true;
  r = call("GET", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body(), "ok\n");
  EXPECT_EQ(call("HEAD", "/healthz").status, 200);
}

#if SUNUP_WITH_POSTGRES

// The store is asked on every check: PostgreSQL stopped is 503 with its
// reason, and back again is "ok" once more.
TEST_F(AdminTest, HealthSaysWhetherTheStoreAnswers) {
  auto server = sunup::testing::PostgresServer::start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto url = (*server)->createDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().message();
  auto postgres = storage::openPostgres(*url);
  ASSERT_TRUE(postgres.has_value()) << postgres.error().message();
  StoreProbe postgresProbe{[db = *postgres] { return db->ping(); }, std::chrono::seconds(10)};
  // Differs from the fixture's site only in its probe. The registry stays on the fixture's own
  // database, so stopping the server affects nothing but the health answer.
  AdminSite onPostgres{metrics, store, *registry, site.publish, site.locationKeys, serving, postgresProbe};
  summarizeAll();
  serving = true;
  auto health = [&] {
    Request r;
    r.method = "GET";
    r.path = r.target = "/healthz";
    return handleAdminRequest(onPostgres, r);
  };
  // Establishes that all else is in order, so the 503 below can only come from the stopped server.
  EXPECT_EQ(health().status, 200);

  ASSERT_TRUE((*server)->stop().has_value());
  Response down = health();
  EXPECT_EQ(down.status, 503);
  EXPECT_TRUE(down.body().starts_with("the store does not answer: ")) << down.body();

  ASSERT_TRUE((*server)->restart().has_value());
  // The store reconnects on its own, after a back-off of its own.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Polls every 50 ms until health is 200 or 20 seconds have passed. The expectations after the
  // loop then report the last answer, body included, if the store never came back.
  Response back = health();
  while (back.status != 200 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    back = health();
  }
  EXPECT_EQ(back.status, 200) << back.body();
  EXPECT_EQ(back.body(), "ok\n");
}

#endif

// london is in both registrations and paris in one, which gives the 2, 1 and 0 subscribers of the
// rows below, singular form included.
TEST_F(AdminTest, PushNowAnswers) {
  ASSERT_TRUE(registry->registerSubscription(body(std::vector<std::string>{"london"}, std::nullopt,
                                                  "https://push.example/send/1")));
  ASSERT_TRUE(registry->registerSubscription(body(std::vector<std::string>{"paris", "london"}, std::nullopt,
                                                  "https://push.example/send/2")));
  struct Case {
    const char* name;
    bool serving;
    bool summarized;
    bool publishFails;
    const char* method;
    const char* path;
    int status;
    const char* body;  // null: not checked
    // Whether the publish callback is reached, which is also true of the push that then fails.
    bool publishes;
  };
  const Case cases[] = {
      // Summaries stay once made: the cases without come first.
      {"no summary", true, false, false, "POST", "/push/london", 409, "no summary yet for london\n", false},
      {"pushes", true, true, false, "POST", "/push/london", 200, "pushed the london summary to 2 subscribers\n", true},
      {"one registered", true, true, false, "POST", "/push/paris", 200, "pushed the paris summary to 1 subscriber\n", true},
      {"nobody registered", true, true, false, "POST", "/push/nyc", 200, "pushed the nyc summary to 0 subscribers\n", true},
      {"unknown key", true, true, false, "POST", "/push/atlantis", 404, "unknown location \"atlantis\"\n", false},
      {"no key", true, true, false, "POST", "/push/", 404, "unknown location \"\"\n", false},
      {"deeper path", true, true, false, "POST", "/push/london/now", 404, nullptr, false},
      {"before serving", false, true, false, "POST", "/push/london", 503, "not serving yet\n", false},
      {"push fails", true, true, true, "POST", "/push/london", 503,
       "unable to push weather summary: context canceled\n", true},
      {"GET", true, true, false, "GET", "/push/london", 405, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.summarized) summarizeAll();
    serving = c.serving;
    // Set anew for each row, so that one row's failure does not carry over into the next.
    publishResult = c.publishFails ? Result<void>(fail("context canceled")) : Result<void>();
    published.clear();
    Response r = call(c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body(), c.body);
    }
    if (c.status == 405) {
      ASSERT_EQ(r.headers.size(), 1u);
      EXPECT_EQ(r.headers[0].second, "POST");
    }
    ASSERT_EQ(published.size(), c.publishes ? 1u : 0u);
    if (c.publishes) {
      // "/push/" is six characters, so "/push/london" leaves "london".
      std::string key = std::string(c.path).substr(6);
      EXPECT_EQ(published[0].key, key);
      EXPECT_EQ(published[0].text, "Sunny in " + key + ".");
    }
  }
}

TEST_F(AdminTest, MetricsShowStoredRegistrations) {
  ASSERT_TRUE(registry->registerSubscription(body(std::vector<std::string>{"london"})));
  // No locations: stored, though nothing indexes it.
  ASSERT_TRUE(registry->registerSubscription(body(std::nullopt, std::nullopt, "https://push.example/send/2")));
  Response r = call("GET", "/metrics");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, std::string(kMetricsContentType));
  // The newlines on both sides tie the match to a whole line: a longer metric name ending the same
  // way, or a value such as 20, would not pass.
  EXPECT_NE(r.body().find("\nsunup_registrations_stored 2\n"), std::string_view::npos) << r.body();

  auto rows = this->rows();
  // Either row will do, since the count drops from 2 to 1 whichever one goes.
  ASSERT_TRUE(registry->deleteSubscription(push::parseRegistrationId(rows.begin()->first).value()));
  EXPECT_NE(call("GET", "/metrics").body().find("\nsunup_registrations_stored 1\n"), std::string_view::npos);
}

TEST_F(AdminTest, OtherRequests) {
  const std::tuple<const char*, const char*, int, const char*> cases[] = {
      {"POST", "/metrics", 405, "GET, HEAD"},
      {"DELETE", "/healthz", 405, "GET, HEAD"},
      {"GET", "/", 404, nullptr},
      {"GET", "/london", 404, nullptr},
      {"GET", "/metrics/", 404, nullptr},
  };
  // A null allow means only the status is checked. A 405 must carry the Allow header and no other.
  for (const auto& [method, path, status, allow] : cases) {
    Response r = call(method, path);
    EXPECT_EQ(r.status, status) << method << " " << path;
    if (allow) {
      ASSERT_EQ(r.headers.size(), 1u) << method << " " << path;
      EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Allow", allow}));
    }
  }
}

}  // namespace
}  // namespace sunup::http
