// Fan-outs against the push stand-in over TLS: HTTP/2 by ALPN, or HTTP/1.1
// where the origin offers only that, and the push service's back-pressure
// and connection faults.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <map>
#include <thread>

#include "push/publisher.h"
#include "push/registry/registry.h"
#include "support/push_sender_options.h"
#include "support/push_standin.h"
#include "support/registry_fixture.h"

namespace sunup::push {
namespace {

using nlohmann::json;

class H2DeliveryTest : public testing::RegistryFixture {
 protected:
  H2DeliveryTest() : RegistryFixture(true) {}  // the stand-in is on loopback
  ~H2DeliveryTest() override { ctx->cancel(); }

  void unsubscribeAll(const std::string& city = "london") {
    for (const auto& reg : registry->recipients(city)) ASSERT_TRUE(registry->removeRegistration(*reg).has_value());
  }

  void start(testing::PushStandIn::Options standInOptions, std::size_t maxInFlight = 64,
             std::size_t maxPerOrigin = 0, std::size_t connections = 16) {
    standIn = std::make_unique<testing::PushStandIn>(standInOptions);
    ASSERT_TRUE(standIn->started());
    PushSender::Options o = testing::pushSenderOptions();
    o.maxInFlight = maxInFlight;
    o.maxInFlightPerOrigin = maxPerOrigin;
    o.transport.extraTrustFile = standIn->certFile();
    o.transport.loops = 1;  // every connection of the origin in one pool
    o.transport.maxH2ConnectionsPerOrigin = connections;
    sender = std::make_unique<PushSender>(o);
  }

  // Registers `n` of the stand-in's subscriptions under `city`; their
  // stand-in ids, in order.
  // With `inClear`, at the stand-in's plain http origin instead.
  std::vector<std::string> subscribe(int n, const std::string& city = "london", bool inClear = false) {
    std::vector<std::string> ids;
    for (int i = 0; i < n; ++i) {
      PushSubscription s = standIn->subscribe();
      endpoint = s.endpoint;
      ids.push_back(s.endpoint.substr(s.endpoint.rfind('/') + 1));
      if (inClear) s.endpoint = standIn->plainOrigin() + "/push/" + ids.back();
      EXPECT_TRUE(registry->registerSubscription({s, std::vector<std::string>{city}, std::nullopt}).has_value());
    }
    return ids;
  }

  // Publishes one summary for each city at once and returns when every one
  // of those fan-outs has ended.
  void push(const std::vector<std::string>& cities, const std::string& summary = "Sunny.") {
    Publisher publisher(ctx, *registry, *sender);
    {
      std::vector<std::jthread> calls;
      for (const auto& city : cities)
        calls.emplace_back([&publisher, &summary, city] { EXPECT_TRUE(publisher.publish(city, summary)); });
    }
    ASSERT_EQ(countLogged("INFO pushed weather summary"), int(cities.size()));
  }

  std::string warnings() {
    std::string out;
    for (const auto& l : logged())
      if (l.find("WARN") != std::string::npos) out += l;
    return out;
  }

  int countLogged(const std::string& text) {
    int n = 0;
    for (const auto& l : logged()) n += l.find(text) != std::string::npos;
    return n;
  }

  // Stand-in records by subscription id.
  std::map<std::string, std::vector<json>> byId(std::size_t min) {
    std::map<std::string, std::vector<json>> out;
    for (const auto& r : standIn->messages(min)) out[r["id"]].push_back(r);
    return out;
  }

  // Every id got exactly one answered message, sound and decrypted.
  void expectOneAnsweredEach(const std::vector<std::string>& ids, const std::string& version = "2.0") {
    auto records = byId(ids.size());
    for (const auto& id : ids) {
      int answered = 0;
      for (const auto& r : records[id]) {
        if (!r["answered"]) continue;
        ++answered;
        EXPECT_EQ(r["version"], version);
        EXPECT_TRUE(r["verified"]) << r.dump();
        EXPECT_EQ(r["errors"], json::array()) << r.dump();
        const std::string city = cityOf(id);
        EXPECT_EQ(r["payload"], R"({"summary":"Sunny.","location":")" + city + R"(","title":")" +
                                    locations.at(city)->displayName + "\"}");
        // Until the city's midnight, at least an hour: any time of day lies within.
        const json& headers = r["headers"];
        EXPECT_EQ(headers.value("topic", ""), city);
        EXPECT_EQ(headers.value("urgency", ""), "normal");
        const long ttl = std::stol(headers.value("ttl", "0"));
        EXPECT_TRUE(ttl >= 3600 && ttl <= 25 * 3600) << ttl;
      }
      EXPECT_EQ(answered, 1) << id;
    }
  }
  std::string cityOf(const std::string& id) { return cities.count(id) ? cities[id] : "london"; }

  std::unique_ptr<testing::PushStandIn> standIn;
  std::unique_ptr<PushSender> sender;
  std::string endpoint;  // the last one subscribed
  Context::Ptr ctx = Context::background();
  std::map<std::string, std::string> cities;  // stand-in id -> city, when not london
};

TEST_F(H2DeliveryTest, EverySubscriberGetsOneMessageOverEitherProtocol) {
  struct Case {
    bool http1Only;
    std::string version;
  };
  for (const Case& c : {Case{false, "2.0"}, Case{true, "1.1"}}) {
    SCOPED_TRACE(c.version);
    start({.http1Only = c.http1Only});
    auto ids = subscribe(30);
    push({"london"});
    expectOneAnsweredEach(ids, c.version);
    EXPECT_EQ(countLogged("WARN"), 0);
    // Thirty streams fit on one HTTP/2 connection.
    if (!c.http1Only) {
      EXPECT_EQ(sender->connectionsOpened(), 1u);
    }
    unsubscribeAll();
    logLines.clear();
  }
}

TEST_F(H2DeliveryTest, StreamsStayWithinThePeersLimit) {
  start({.maxStreams = 5, .delayMs = 50});
  auto ids = subscribe(40);
  push({"london"});
  expectOneAnsweredEach(ids);
  auto stats = standIn->stats();
  EXPECT_LE(stats["peakStreams"].get<int>(), 5);
  EXPECT_GE(stats["peakStreams"].get<int>(), 2) << "streams should overlap";
  EXPECT_EQ(countLogged("WARN"), 0);
}

TEST_F(H2DeliveryTest, OneBoundHoldsAcrossCitiesFanningOutTogether) {
  start({.delayMs = 50}, 8);
  std::vector<std::string> all;
  for (const std::string city : {"london", "paris", "berlin"}) {
    for (const auto& id : subscribe(20, city)) {
      cities[id] = city;
      all.push_back(id);
    }
  }
  push({"london", "paris", "berlin"});
  expectOneAnsweredEach(all);
  auto stats = standIn->stats();
  EXPECT_LE(stats["peakInFlight"].get<int>(), 8);
  EXPECT_GE(stats["peakInFlight"].get<int>(), 4) << "the sends should overlap";
  EXPECT_EQ(countLogged("WARN"), 0);
}

TEST_F(H2DeliveryTest, APushServiceThatNeverAnswersLeavesPlacesForTheOthers) {
  // The silent origin's subscriptions come first: without a bound of its
  // own it would take every place until the 30 s limit.
  start({}, 8, 4);
  const auto silent = subscribe(12);
  for (const auto& id : silent) standIn->setMode({{"id", id}, {"mode", "hang"}});
  const auto answering = subscribe(12, "london", true);
  Publisher publisher(ctx, *registry, *sender);
  std::jthread fanOut([&] { publisher.publish("london", "Sunny."); });
  auto records = byId(4 + answering.size());
  for (const auto& id : answering) {
    EXPECT_EQ(records[id].size(), 1u) << id;
    // Decrypted: sent whole (the stand-in checks its token against its TLS origin).
    for (const auto& r : records[id]) EXPECT_EQ(r["payload"], R"({"summary":"Sunny.","location":"london","title":"London"})");
  }
  std::size_t held = 0;
  for (const auto& id : silent) held += records[id].size();
  EXPECT_EQ(held, 4u);
  EXPECT_EQ(countLogged("INFO pushed weather summary"), 0) << "the silent origin still holds its places";
  ctx->cancel();  // ends the held messages, and so the fan-out
}

TEST_F(H2DeliveryTest, FaultsOfThePushServiceLoseAndRepeatNothingAnswered) {
  // Each case: one subscription's mode, among others answered after a
  // while, so that streams are in flight when the fault comes.
  struct Case {
    std::string name;
    json mode;
  };
  const std::vector<Case> cases = {
      {"refused stream", {{"mode", "refuse"}, {"times", 1}}},
      {"goaway", {{"mode", "goaway"}, {"times", 1}}},
      {"connection dropped", {{"mode", "drop"}, {"times", 1}}},
  };
  start({.delayMs = 100});
  auto ids = subscribe(30);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = byId(0);
    json mode = c.mode;
    mode["id"] = ids[10];
    standIn->setMode(mode);
    logLines.clear();
    push({"london"});
    EXPECT_EQ(countLogged("WARN"), 0) << warnings();
    auto after = byId(0);
    for (const auto& id : ids) {
      int answered = 0;
      for (const auto& r : after[id]) answered += r["answered"].get<bool>();
      for (const auto& r : before[id]) answered -= r["answered"].get<bool>();
      EXPECT_EQ(answered, 1) << id;
    }
  }
}

TEST_F(H2DeliveryTest, ADyingConnectionRetriesAMessageOnlyOnce) {
  start({});
  auto ids = subscribe(1);
  standIn->setMode({{"id", ids[0]}, {"mode", "drop"}});
  push({"london"});
  auto records = byId(2)[ids[0]];
  EXPECT_EQ(records.size(), 2u);
  EXPECT_EQ(countLogged("WARN unable to send web push to subscription"), 1);
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

TEST_F(H2DeliveryTest, BackPressureIsFollowedAfterTheWaitAtMostTwice) {
  struct Case {
    int status;
    std::string retryAfter;
    int times;         // answers before 201
    int messages;      // that reach the push service
    bool delivered;
    int minGapMs;      // between the first two
  };
  const std::vector<Case> cases = {
      {429, "1", 1, 2, true, 1000},
      // Written when the case runs: whole seconds, so at least two ahead.
      {503, "date", 1, 2, true, 1000},
      {429, "0", 2, 3, true, 0},
      {429, "0", 3, 3, false, 0},
      {503, "60", 1, 1, false, 0},  // past the send's time limit
  };
  start({});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.retryAfter + " x" + std::to_string(c.times));
    logLines.clear();
    auto id = subscribe(1)[0];
    const std::string retryAfter =
        c.retryAfter == "date" ? httpDate(std::chrono::system_clock::now() + std::chrono::seconds(3)) : c.retryAfter;
    standIn->setMode({{"id", id}, {"mode", c.status}, {"retryAfter", retryAfter}, {"times", c.times}});
    push({"london"});
    auto records = byId(0)[id];
    ASSERT_EQ(int(records.size()), c.messages);
    if (c.messages > 1) {
      EXPECT_GE(records[1]["at"].get<double>() - records[0]["at"].get<double>(), c.minGapMs);
    }
    EXPECT_EQ(countLogged("WARN unable to send web push to subscription"), c.delivered ? 0 : 1);
    EXPECT_EQ(countLogged("push service answered " + std::to_string(c.status)), c.delivered ? 0 : 1);
    unsubscribeAll();
  }
}

}  // namespace
}  // namespace sunup::push

namespace sunup::push {
namespace {

// The peer changes SETTINGS_MAX_CONCURRENT_STREAMS while streams are in
// flight on the one connection the origin may have.
TEST_F(H2DeliveryTest, AStreamLimitChangedMidConnectionIsFollowed) {
  struct Case {
    int opening;
    int changed;
  };
  for (const Case& c : {Case{10, 3}, Case{5, 20}}) {
    SCOPED_TRACE(std::to_string(c.opening) + " to " + std::to_string(c.changed));
    start({.maxStreams = c.opening, .delayMs = 100}, 64, 0, 1);
    auto ids = subscribe(40);
    // Whichever arrives first changes it; the rest say the same again.
    for (const auto& id : ids)
      standIn->setMode({{"id", id}, {"mode", "settings"}, {"streams", c.changed}, {"times", 1}});
    push({"london"});
    expectOneAnsweredEach(ids);
    EXPECT_EQ(countLogged("WARN"), 0) << warnings();
    const int after = standIn->stats()["peakAfterSettings"].get<int>();
    EXPECT_GE(after, 1) << "streams should begin after the change";
    EXPECT_LE(after, c.changed);
    if (c.changed > c.opening) {
      EXPECT_GT(after, c.opening) << "the raised limit should be used";
    }
    EXPECT_EQ(sender->inFlightBound(endpoint), std::size_t(c.changed));
    EXPECT_EQ(sender->connectionsOpened(), 1u);
    unsubscribeAll();
    logLines.clear();
  }
}

TEST_F(H2DeliveryTest, AGoAwayLeadsToOneNewConnection) {
  start({.delayMs = 100});
  auto ids = subscribe(30);
  // The streams after this one are refused, and go again elsewhere.
  standIn->setMode({{"id", ids[10]}, {"mode", "goaway"}, {"times", 1}});
  push({"london"});
  expectOneAnsweredEach(ids);
  EXPECT_EQ(countLogged("WARN"), 0) << warnings();
  EXPECT_EQ(sender->connectionsOpened(), 2u);
  EXPECT_EQ(standIn->stats()["sessions"].get<int>(), 2);
  EXPECT_EQ(countLogged("INFO connections to push service during fan-out"), 1);
  EXPECT_EQ(countLogged(" messages=30 opened=2 goaways=1 "), 1);
  EXPECT_EQ(countLogged(" ended=\"1 the push service went away (GOAWAY NO_ERROR)\""), 1);
}

TEST_F(H2DeliveryTest, TheConnectionsOfABusyOriginOutliveItsIdleTimeout) {
  // Up to 250 messages wait before the first connection says it takes
  // 1000: a connection is opened for every 100 of them (as many as are
  // encrypted before the first handshake ends), and the first alone could
  // carry every one. None may be left to idle.
  start({.maxStreams = 1000, .delayMs = 400, .idleMs = 1000}, 250);
  auto ids = subscribe(1000);
  push({"london"});
  EXPECT_EQ(countLogged("WARN"), 0) << warnings();
  EXPECT_EQ(countLogged(" goaways=0 refused=0 ended=none"), 1) << [&] {
    std::string out;
    for (const auto& l : logged()) out += l;
    return out;
  }();
}

TEST_F(H2DeliveryTest, TheBoundIsRecomputedWhenAConnectionEnds) {
  // With one connection, the origin's bound is what that connection takes.
  start({.maxStreams = 10, .delayMs = 100}, 64, 0, 1);
  auto lowered = subscribe(1);
  standIn->setMode({{"id", lowered[0]}, {"mode", "settings"}, {"streams", 2}});
  push({"london"});
  EXPECT_EQ(sender->inFlightBound(endpoint), 2u);
  unsubscribeAll();
  logLines.clear();
  auto last = subscribe(1);
  standIn->setMode({{"id", last[0]}, {"mode", "goaway"}});
  push({"london"});
  unsubscribeAll();
  logLines.clear();
  // A new connection takes what the peer gives every new one.
  auto ids = subscribe(30);
  push({"london"});
  expectOneAnsweredEach(ids);
  EXPECT_EQ(sender->connectionsOpened(), 2u);
  EXPECT_EQ(sender->inFlightBound(endpoint), 10u);
  EXPECT_GT(standIn->stats()["peakStreams"].get<int>(), 2) << "the lowered limit of the ended connection held on";
  EXPECT_EQ(countLogged("WARN"), 0) << warnings();
}

}  // namespace
}  // namespace sunup::push
