// The store under faults, through the whole service: the service killed
// mid-write on both engines, and PostgreSQL going away and coming back, or
// never being there.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "storage/open_database.h"
#include "support/live_service.h"
#include "support/postgres_server.h"
#include "support/registration_body.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace sunup::testing {
namespace {

using Clock = std::chrono::steady_clock;

// One answer as the tests see it. A failed connect and an exchange that breaks off both leave
// status at 0, so callers can tell "nobody answered" from an HTTP error such as 503.
struct Posted {
  int status = 0;  // 0: no answer
  std::string id;  // of a 200
  std::optional<std::string> retryAfter;
};

// One POST /registrations on `client`, reconnecting when the connection is gone.
Posted postOne(const LiveService& service, std::optional<testutil::RawClient>& client, const std::string& body) {
  // The caller owns the connection and passes the same optional each time. It is filled on first
  // use and emptied after a failed exchange, so the next call dials again rather than writing to a
  // dead socket.
  if (!client) {
    auto c = service.connect();
    if (!c) return {};
    client.emplace(std::move(*c));
  }
  auto r = client->exchange(httpRequest("POST", "/registrations", body));
  if (!r) {
    client.reset();
    return {};
  }
  Posted p{r->status, "", r->header("Retry-After")};
  if (r->status == 200) p.id = nlohmann::json::parse(r->body, nullptr, false).value("id", "");
  return p;
}

// Reads the ids through a database handle of its own, not through the service. ASSERT cannot be
// used in a function that returns a value, so a failed open is recorded by EXPECT and yields an
// empty set, which then makes the callers' contains checks fail too.
std::set<std::string> storedIds(const TestStore& store) {
  std::set<std::string> ids;
  auto db = store.open();
  EXPECT_TRUE(db.has_value()) << db.error().message();
  if (db) {
    EXPECT_TRUE((*db)->forEachSubscription([&](const storage::SubscriptionRowView& r) { ids.emplace(r.id); }));
  }
  return ids;
}

class StoreDurabilityTest : public ::testing::TestWithParam<Engine> {};

// SIGKILL while four clients register: every registration that was answered
// 200 is in the store the restarted service reads.
TEST_P(StoreDurabilityTest, EveryAcknowledgedRegistrationSurvivesAKill) {
  TempDir dir;
  auto store = TestStore::make(GetParam(), dir.path());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto env = isolatedServiceEnv();
  env.merge(store->env());
  auto service = std::make_unique<LiveService>(dir.path(), env);
  ASSERT_TRUE(service->ready()) << service->err();
  // Four clients post this same body, so the check at the end goes by the ids the service
  // returned, not by what was registered.
  std::string body = registrationBody(freshKeys(), std::vector<std::string>{"london"});

  std::mutex mutex;
  std::vector<std::string> acked;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    // The lambda borrows service, body, acked and stop by reference, so these threads must be
    // joined before service is reassigned further down. The 5000 rounds per client bound the run
    // if the kill never comes.
    clients.emplace_back([&] {
      std::optional<testutil::RawClient> client;
      for (int i = 0; i < 5000 && !stop; ++i) {
        auto p = postOne(*service, client, body);
        if (p.status == 0) break;  // killed
        // Taken after the exchange, so the four requests overlap and only the bookkeeping is
        // serialized. Holding it around postOne would leave at most one request in flight at the
        // kill.
        std::lock_guard lock(mutex);
        if (p.status == 200) acked.push_back(p.id);
      }
    });
  }
  // Waits for 300 acknowledgements or 20 s, whichever comes first. The inner block drops the lock
  // before the sleep so that clients can go on recording. Running out of time is not reported here
  // but by the ASSERT_GE after the join.
  auto until = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < until) {
    {
      std::lock_guard lock(mutex);
      if (acked.size() >= 300) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The kill has to come before the stop flag: set the other way round, the clients could finish
  // their requests first and nothing would be cut off mid-write.
  service->stop();  // SIGKILL, requests in flight
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_GE(acked.size(), 300u);

  // Read while no service is running, so a row found here was written by the killed process. The
  // check goes one way only: a stored id that was never acknowledged is fine, since the kill can
  // fall between the commit and the answer.
  auto ids = storedIds(*store);
  for (const auto& id : acked) EXPECT_TRUE(ids.contains(id)) << id << " was acknowledged but is not stored";
  service = std::make_unique<LiveService>(dir.path(), env);
  ASSERT_TRUE(service->ready()) << service->err();
  auto client = service->connect().value();
  // A PATCH that gets 200 shows the restarted service itself finds an acknowledged row, beyond the
  // row being in the store. acked.back() is valid because at least 300 entries were asserted.
  auto patched = client.exchange(httpRequest("PATCH", "/registrations/" + acked.back(), body));
  ASSERT_TRUE(patched.has_value());
  EXPECT_EQ(patched->status, 200);
}

// The engines come from storeEngines() at run time, so an engine added there is put through the
// kill test without a change here.
INSTANTIATE_TEST_SUITE_P(Engines, StoreDurabilityTest, ::testing::ValuesIn(storeEngines()), engineName);

#if SUNUP_WITH_POSTGRES

// PostgreSQL stopped in the middle of a stream of registrations and started
// again: 503 with Retry-After while it is away, never a 500 or a lost
// acknowledged row, and 200s again within 5 s of its return.
TEST(PostgresOutageTest, RegistrationsWaitOutAStoppedServer) {
  // A server of its own, because the test stops it; the shared() one used by the next test must
  // stay up for others.
  auto server = PostgresServer::start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto url = (*server)->createDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().message();
  TempDir dir;
  auto env = isolatedServiceEnv();
  env["DATABASE_URL"] = *url;
  LiveService service(dir.path(), env);
  ASSERT_TRUE(service.ready()) << service.err();
  std::string body = registrationBody(freshKeys(), std::vector<std::string>{"london"});
  std::optional<testutil::RawClient> client;
  std::vector<std::string> acked;

  for (int i = 0; i < 50; ++i) {
    auto p = postOne(service, client, body);
    ASSERT_EQ(p.status, 200);
    acked.push_back(p.id);
  }
  ASSERT_TRUE((*server)->stop().has_value());
  // Status 0 fails this too: during the outage the service must keep answering over HTTP, not drop
  // connections.
  for (int i = 0; i < 30; ++i) {
    auto p = postOne(service, client, body);
    ASSERT_EQ(p.status, 503) << "while the store is down";
    EXPECT_TRUE(p.retryAfter.has_value());
  }
  // The pages come from memory meanwhile.
  {
    auto pages = service.connect().value();
    auto vapid = pages.exchange(httpRequest("GET", "/vapid"));
    ASSERT_TRUE(vapid.has_value());
    EXPECT_EQ(vapid->status, 200);
  }

  ASSERT_TRUE((*server)->restart().has_value());
  // Taken once restart() has returned, so the server's own start-up time does not count against
  // the service.
  auto back = Clock::now();
  Posted p;
  // The loop waits 10 s although the limit is 5 s, to tell a late recovery from none. A first 200
  // after 7 s passes the ASSERT_EQ below and fails only the EXPECT_LT; no 200 at all ends the test
  // at the ASSERT_EQ.
  while (Clock::now() - back < std::chrono::seconds(10)) {
    p = postOne(service, client, body);
    if (p.status == 200) break;
    ASSERT_EQ(p.status, 503);
  }
  ASSERT_EQ(p.status, 200) << "no 200 within 10 s of the server's return";
  EXPECT_LT(Clock::now() - back, std::chrono::seconds(5));
  acked.push_back(p.id);
  // One 200 could come from a single good connection, so twenty more must follow without a 503 in
  // between.
  for (int i = 0; i < 20; ++i) {
    auto more = postOne(service, client, body);
    ASSERT_EQ(more.status, 200);
    acked.push_back(more.id);
  }

  // Opened straight from the URL, bypassing the service. acked now holds 50 ids from before the
  // outage and 21 from after it, and both groups must be there.
  auto db = storage::openPostgres(*url).value();
  std::set<std::string> ids;
  ASSERT_TRUE(db->forEachSubscription([&](const storage::SubscriptionRowView& r) { ids.emplace(r.id); }));
  for (const auto& id : acked) EXPECT_TRUE(ids.contains(id)) << id;
  EXPECT_EQ(service.err().find(PostgresServer::kPassword), std::string::npos);
  EXPECT_NE(service.err().find("WARN web push subscription registration failed"), std::string::npos);
}

// A store that cannot be had at start is the fatal line with libpq's
// reason, and the password is never written.
TEST(PostgresOutageTest, AnUnreachableStoreAtStartIsFatalWithoutThePassword) {
  auto server = PostgresServer::shared();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const std::string secret = "n0t-the-pw-7f3a";
  // The cases that expect "Connection refused" need a port on which nothing listens.
  int closed = freePort();
  // The cases fail at different stages: the server rejects the password or the database name, the
  // connection is refused (in URI and in key=value form), or the connection string itself is
  // malformed. The last kind matters because a parser's error can quote the string it was given,
  // password included.
  struct Case {
    std::string url;
    std::string reason;
  } cases[] = {
      {(*server)->tcpURI("postgres", secret), "password authentication failed for user \"postgres\""},
      {(*server)->tcpURI("no_such_db"), "database \"no_such_db\" does not exist"},
      {"postgresql://postgres:" + secret + "@127.0.0.1:" + std::to_string(closed) + "/postgres",
       "Connection refused"},
      {"host=127.0.0.1 port=" + std::to_string(closed) + " password=" + secret + " dbname=x", "Connection refused"},
      {"postgresql://postgres:" + secret + "@127.0.0.1:notaport/x",
       "invalid integer value \"notaport\" for connection option \"port\""},
      {"postgresql://postgres:" + secret + "@127.0.0.1:5432/x?sslmode=sometimes", "invalid sslmode value"},
      {"postgres://postgres:" + secret + "@127.0.0.1/x?nosuch=1", "invalid DATABASE_URL: invalid URI query parameter"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto env = isolatedServiceEnv();
    env["DATABASE_URL"] = c.url;
    // Run as a plain program to its exit rather than as a LiveService, because the exit status and
    // the error output are what is being tested.
    auto r = runProgram({SUNUP_BINARY, "-port", std::to_string(freePort())}, dir.path(), env);
    EXPECT_EQ(r.status, 1) << c.url;
    EXPECT_NE(r.err.find("failed to initialize db: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(secret), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(PostgresServer::kPassword), std::string::npos) << r.err;
    // libpq puts its hints on a continuation line that starts with a tab, as in "Is the server
    // running on that host", so a tab here means its message was passed on unflattened.
    EXPECT_EQ(r.err.find('\t'), std::string::npos) << "one line: " << r.err;
  }
}

#endif

}  // namespace
}  // namespace sunup::testing
