#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <thread>

#include "support/live_service.h"
#include "support/registration_body.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace sunup {
namespace {

using nlohmann::json;
using testing::LiveService;
using testing::TempDir;
using testutil::RawClient;

using testing::BrowserKeys;
using testing::freshKeys;
using testing::subscriptionJSON;

std::string body(const BrowserKeys& keys, std::optional<std::vector<std::string>> add,
                 std::optional<std::vector<std::string>> remove = std::nullopt) {
  return testing::registrationBody(keys, std::move(add), std::move(remove));
}

// One exchange's outcome, kept for checks on the test's thread.
struct Answer {
  // Stays 0 when the exchange itself failed, a value no HTTP answer has; error then holds the
  // reason.
  int status = 0;
  std::string body;
  std::string error;
};

// Turns a transport failure into an Answer instead of asserting, so worker threads can call it and
// leave the judging to the test's thread.
Answer call(RawClient& client, const std::string& method, const std::string& target, const std::string& b = "") {
  auto r = client.exchange(testing::httpRequest(method, target, b));
  if (!r) return {0, "", r.error().message()};
  return {r->status, r->body, ""};
}

// Parses without exceptions. A body that is not JSON or has no locations array gives a marker
// entry, so the caller's comparison fails and prints something readable.
std::vector<std::string> locationsOf(const Answer& a) {
  auto j = json::parse(a.body, nullptr, false);
  if (j.is_discarded() || !j.contains("locations") || !j["locations"].is_array()) return {"(unreadable)"};
  return j["locations"].get<std::vector<std::string>>();
}

// "0190a3c2-…": 8-4-4-4-12 lower-case hex digits, version 7, RFC variant.
bool isLowerCaseUUID7(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    char c = id[i];
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return id[14] == '7' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

// Commas without spaces, the form the stored locations column has, so the result can be compared
// with a row directly.
std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += (out.empty() ? "" : ",") + s;
  return out;
}

class RegistrationLiveTest : public ::testing::TestWithParam<testing::Engine> {
 protected:
  void SetUp() override {
    keys_ = freshKeys();
    ASSERT_FALSE(keys_.p256dh.empty());
    auto store = testing::TestStore::make(GetParam(), dir_.path());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    store_ = std::move(*store);
    env_.merge(store_.env());
    start();
  }

  // The table as the service left it, by id.
  Result<std::map<std::string, storage::SubscriptionRow>> storedRows() const {
    auto db = store_.open();
    if (!db) return fail(db.error());
    auto rows = (*db)->scanSubscriptions();
    if (!rows) return fail(rows.error());
    std::map<std::string, storage::SubscriptionRow> out;
    for (auto& row : *rows) out[row.id] = std::move(row);
    return out;
  }

  // Also used for a restart on the same directory. The old service is destroyed first; a plain
  // assignment would build the new one while the old still ran.
  void start() {
    service_.reset();
    service_ = std::make_unique<LiveService>(dir_.path(), env_);
    ASSERT_TRUE(service_->ready()) << service_->err();
  }

  // Throws because ASSERT macros cannot be used in a function that returns a value; googletest
  // reports the exception as a failure. Worker threads call service_->connect() themselves, since
  // an exception leaving a thread would end the whole process.
  RawClient connect() {
    auto c = service_->connect();
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }

  TempDir dir_;
  testing::TestStore store_;
  std::map<std::string, std::string> env_ = testing::isolatedServiceEnv();
  std::unique_ptr<LiveService> service_;
  BrowserKeys keys_;
};

TEST_P(RegistrationLiveTest, RegisterChangeDeleteAndRefuseOversizedBodies) {
  auto client = connect();
  auto posted = client.exchange(testing::httpRequest("POST", "/registrations", body(keys_, {{"london"}})));
  ASSERT_TRUE(posted) << posted.error().message();
  ASSERT_EQ(posted->status, 200) << service_->err();
  EXPECT_EQ(posted->header("Content-Type"), "text/plain; charset=utf-8");
  std::string id = json::parse(posted->body)["id"];
  EXPECT_EQ(posted->body, R"({"id":")" + id + R"(","locations":["london"]})" "\n");
  EXPECT_TRUE(isLowerCaseUUID7(id)) << id;

  Answer added = call(client, "PATCH", "/registrations/" + id, body(keys_, {{"paris", "tokyo"}}));
  EXPECT_EQ(added.status, 200);
  EXPECT_EQ(locationsOf(added), (std::vector<std::string>{"london", "paris", "tokyo"}));
  Answer removed = call(client, "PATCH", "/registrations/" + id, body(keys_, std::nullopt, {{"london", "tokyo"}}));
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(locationsOf(removed), (std::vector<std::string>{"paris"}));

  auto rows = storedRows();
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->count(id), 1u);
  EXPECT_EQ(rows->at(id).locations, "paris");
  json stored = json::parse(rows->at(id).subscriptionJSON);
  EXPECT_EQ(stored, json({{"endpoint", "https://push.example.org/x"},
                          {"keys", {{"auth", keys_.auth}, {"p256dh", keys_.p256dh}}}}));

  // Over 64 KiB: refused before anything is stored.
  std::string huge = body(keys_, {{"london"}});
  huge.insert(huge.size() - 1, std::string(64 * 1024, ' '));
  EXPECT_EQ(call(client, "POST", "/registrations", huge).status, 413);
  auto again = connect();
  EXPECT_EQ(call(again, "PATCH", "/registrations/" + id, huge).status, 413);

  auto third = connect();
  Answer deleted = call(third, "DELETE", "/registrations/" + id);
  EXPECT_EQ(deleted.status, 204);
  EXPECT_EQ(deleted.body, "");
  EXPECT_EQ(call(third, "DELETE", "/registrations/" + id).status, 404);
  EXPECT_EQ(call(third, "PATCH", "/registrations/" + id, body(keys_, {{"paris"}})).status, 404);

  rows = storedRows();
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_TRUE(rows->empty());
}

// The settings reach the running service: the rate limit counts the client a
// trusted proxy names, the cap answers 503, an endpoint outside the allowed
// push services is refused with its reason, and narrowing the list keeps the
// stored rows with a warning each.
TEST_P(RegistrationLiveTest, LimitsAndAllowedServicesApplyOverTheWire) {
  env_["REGISTRATION_BURST"] = "2";
  env_["REGISTRATION_RATE"] = "0.001";
  env_["TRUSTED_PROXIES"] = "127.0.0.1";
  env_["MAX_REGISTRATIONS"] = "5";
  env_["PUSH_ALLOWED_ORIGINS"] = "*.example.org";
  start();
  auto client = connect();
  auto post = [&](const std::string& forwarded, const std::string& endpoint = "https://push.example.org/x") {
    const std::string b = json{{"subscription", subscriptionJSON(keys_, endpoint)}, {"locations", {"london"}}}.dump();
    auto r = client.exchange("POST /registrations HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: " + forwarded +
                             "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
                             "\r\n\r\n" + b);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  };
  EXPECT_EQ(post("198.51.100.1").status, 200);
  EXPECT_EQ(post("6.6.6.6, 198.51.100.1").status, 200);
  auto held = post("198.51.100.1");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.header("Retry-After").value_or(""), "1000");
  auto outside = post("198.51.100.2", "https://push.example.net/s3cr3t");
  EXPECT_EQ(outside.status, 400);
  EXPECT_EQ(outside.body, "push endpoint host push.example.net is not one of the allowed push services\n");
  EXPECT_EQ(post("198.51.100.2").status, 200);
  EXPECT_EQ(post("198.51.100.3").status, 200);
  EXPECT_EQ(post("198.51.100.3").status, 200);
  EXPECT_EQ(post("198.51.100.4").status, 503);

  env_["PUSH_ALLOWED_ORIGINS"] = "*.example.net";
  start();
  EXPECT_TRUE(connect().exchange(testing::httpRequest("GET", "/vapid")));
  std::string err = service_->err();
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = err.find("WARN push endpoint refused, registration kept but not sent to", at)) !=
                           std::string::npos;
       ++at)
    ++warnings;
  // Alone on its store, the service reads every row at start and names those
  // it will not send to; replicas sharing one read a row only to send to it.
  EXPECT_EQ(warnings, GetParam() == testing::Engine::sqlite ? 5u : 0u) << err;
  auto rows = storedRows();
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), 5u);
}

// Many connections at once, pairs of them racing on the same registrations:
// every answer must be one that some order of the requests explains, and the
// table a restarted service reads must agree with the answers.
TEST_P(RegistrationLiveTest, ParallelRequestsAgreeWithTheStoredRows) {
  constexpr int kPairs = 4;
  constexpr int kPerConnection = 30;
  constexpr int kConnections = 2 * kPairs;
  const std::vector<std::string> keys = {"london", "sf",     "sj",    "la",    "nyc",       "tokyo",    "warsaw",
                                         "zurich", "berlin", "dubai", "paris", "stockholm", "amsterdam"};

  // Phase 1: every connection registers its share.
  std::vector<std::vector<Answer>> posts(kConnections);
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&, c] {
        auto client = service_->connect();
        for (int i = 0; i < kPerConnection; ++i) {
          std::string loc = keys[static_cast<std::size_t>(c * kPerConnection + i) % keys.size()];
          posts[c].push_back(client ? call(*client, "POST", "/registrations", body(keys_, {{loc}}))
                                    : Answer{0, "", client.error().message()});
        }
      });
    }
  }
  struct Registration {
    std::string id;
    std::string location;
  };
  std::vector<Registration> regs;
  std::set<std::string> ids;
  for (int c = 0; c < kConnections; ++c) {
    ASSERT_EQ(posts[c].size(), static_cast<std::size_t>(kPerConnection));
    for (int i = 0; i < kPerConnection; ++i) {
      const Answer& a = posts[c][i];
      ASSERT_EQ(a.status, 200) << a.error << a.body;
      std::string id = json::parse(a.body)["id"];
      std::string loc = keys[static_cast<std::size_t>(c * kPerConnection + i) % keys.size()];
      EXPECT_EQ(locationsOf(a), std::vector<std::string>{loc});
      ids.insert(id);
      regs.push_back({id, loc});
    }
  }
  ASSERT_EQ(ids.size(), regs.size());

  // Phase 2: the two connections of a pair walk the same registrations in the
  // same order. Every third one both delete; every third one each adds a
  // location (one of them also removing the original); the rest stay.
  auto role = [](std::size_t i) { return i % 3; };
  // Registration i was made for keys[i % 13], so these two differ from it and from each other.
  auto firstAdd = [&](std::size_t i) { return keys[(i + 1) % keys.size()]; };
  auto secondAdd = [&](std::size_t i) { return keys[(i + 2) % keys.size()]; };
  std::vector<std::vector<std::pair<std::size_t, Answer>>> answers(kConnections);
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < kConnections; ++c) {
      threads.emplace_back([&, c] {
        auto client = service_->connect();
        int pair = c / 2;
        bool first = c % 2 == 0;
        for (std::size_t i = static_cast<std::size_t>(pair); i < regs.size(); i += kPairs) {
          if (role(i) == 2) continue;
          Answer a;
          std::string target = "/registrations/" + regs[i].id;
          if (!client) a.error = client.error().message();
          else if (role(i) == 0) a = call(*client, "DELETE", target);
          else if (first) a = call(*client, "PATCH", target, body(keys_, {{firstAdd(i)}}));
          else a = call(*client, "PATCH", target, body(keys_, {{secondAdd(i)}}, {{regs[i].location}}));
          answers[c].emplace_back(i, std::move(a));
        }
      });
    }
  }

  // What the answers say the table must hold.
  std::map<std::string, std::string> expected;
  for (std::size_t i = 0; i < regs.size(); ++i)
    if (role(i) == 2) expected[regs[i].id] = regs[i].location;
  int requests = static_cast<int>(regs.size());
  for (int pair = 0; pair < kPairs; ++pair) {
    const auto& a = answers[2 * pair];
    const auto& b = answers[2 * pair + 1];
    ASSERT_EQ(a.size(), b.size());
    requests += static_cast<int>(a.size() + b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
      std::size_t i = a[k].first;
      const Answer& x = a[k].second;
      const Answer& y = b[k].second;
      ASSERT_EQ(x.error, "");
      ASSERT_EQ(y.error, "");
      if (role(i) == 0) {
        // Exactly one of two racing deletes wins.
        EXPECT_EQ(std::multiset<int>({x.status, y.status}), std::multiset<int>({204, 404})) << regs[i].id;
        continue;
      }
      ASSERT_EQ(x.status, 200) << x.body;
      ASSERT_EQ(y.status, 200) << y.body;
      // x adds A; y adds B and removes the original L. In order x, y:
      // [L, A] then [A, B]; in order y, x: [B] then [B, A].
      std::string L = regs[i].location, A = firstAdd(i), B = secondAdd(i);
      auto lx = locationsOf(x), ly = locationsOf(y);
      bool xFirst = lx == std::vector<std::string>{L, A} && ly == std::vector<std::string>{A, B};
      bool yFirst = ly == std::vector<std::string>{B} && lx == std::vector<std::string>{B, A};
      EXPECT_TRUE(xFirst || yFirst) << joined(lx) << " / " << joined(ly) << " for " << L << "+" << A << "+" << B;
      expected[regs[i].id] = joined(xFirst ? ly : lx);
    }
  }
  EXPECT_GE(requests, 400);

  service_->stop();
  start();
  auto rows = storedRows();
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->size(), expected.size());
  for (const auto& [id, locations] : expected) {
    auto it = rows->find(id);
    if (it == rows->end()) ADD_FAILURE() << id << " (" << locations << ") is not stored";
    else EXPECT_EQ(it->second.locations, locations) << id;
  }

  // The restarted service serves the same set: survivors can be changed,
  // deleted ones stay gone.
  auto client = connect();
  for (std::size_t i = 0; i < regs.size(); i += 7) {
    Answer a = call(client, "PATCH", "/registrations/" + regs[i].id, body(keys_, std::nullopt));
    if (expected.count(regs[i].id)) {
      EXPECT_EQ(a.status, 200) << regs[i].id;
      EXPECT_EQ(joined(locationsOf(a)), expected[regs[i].id]);
    } else {
      EXPECT_EQ(a.status, 404) << regs[i].id;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, RegistrationLiveTest, ::testing::ValuesIn(testing::storeEngines()),
                         testing::engineName);

}  // namespace
}  // namespace sunup
