/*
 * Runs fan-outs over loopback HTTP and judges them by what arrived and what was logged. A test
 * registers endpoints that point at a local server, publishes a summary for a city, and the
 * PushSender posts it to each registration of that city. The fan-out has ended when publish
 * returns, so messages and log lines are read straight afterwards. Both pile up over the publishes
 * of one test, so the counts are totals so far.
 */
#include "push/publisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <date/date.h>

#include "http/server/server.h"
#include "push/registry/registry.h"
#include "support/push_sender_options.h"
#include "support/registry_fixture.h"
#include "support/scripted_server.h"

namespace sunup::push {
namespace {

// Four event loops let a sink take several messages at once, matching the four sends in flight
// that the fixture allows.
http::ServerOptions fourLoops() {
  http::ServerOptions options;
  options.threads = 4;
  return options;
}

// A push service on loopback: records every message and answers with the
// status set for its path (0 holds the answer until that status changes or
// the sink ends, which blocks the sink's event loop: give slow endpoints a
// sink of their own).
class PushSink {
 public:
  PushSink()
      : server_([this](const http::Request& r) { return handle(r); }, fourLoops()) {
    // Port 0 asks the system for a free port. Listening before the thread starts means endpoint()
    // can name the port as soon as the sink is built.
    EXPECT_TRUE(server_.listen("127.0.0.1", 0).has_value());
    thread_ = std::jthread([this] { server_.run(); });
  }
  ~PushSink() {
    {
      // A handler may be waiting on a held answer. It has to see the flag and return, or its event
      // loop could not end and the join of thread_ would hang.
      std::lock_guard lock(mu_);
      ending_ = true;
    }
    changed_.notify_all();
    server_.stop();
  }

  std::string endpoint(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + "/push/" + name;
  }
  // Also releases an answer being held for this name, because the waiting handler looks its status
  // up again once notified.
  void answer(const std::string& name, int status) {
    {
      std::lock_guard lock(mu_);
      statuses_[name] = status;
    }
    changed_.notify_all();
  }
  struct Message {
    std::string path;
    std::map<std::string, std::string> headers;
    std::size_t bodySize;
  };
  // Returns a copy made under the lock, so a test can walk it while handlers append.
  std::vector<Message> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  http::Response handle(const http::Request& r) {
    const std::string name = r.path.substr(r.path.rfind('/') + 1);
    std::unique_lock lock(mu_);
    // Recorded before any wait, so a held message already shows in messages().
    messages_.push_back({r.path, r.headers, r.body.size()});
    // Looked up afresh on each call, since answer() can change the entry during the wait. A name
    // without an entry gets 201.
    auto status = [&] {
      auto it = statuses_.find(name);
      return it == statuses_.end() ? 201 : it->second;
    };
    changed_.wait(lock, [&] { return ending_ || status() != 0; });
    // The status can still be 0 here when the sink is ending; 201 then lets the handler finish.
    return http::Response(status() == 0 ? 201 : status());
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool ending_ = false;
  std::map<std::string, int> statuses_;
  std::vector<Message> messages_;
  http::Server server_;
  // Declared last and so destroyed first: the thread is joined before the server, the map and the
  // mutex that its handlers use are gone.
  std::jthread thread_;
};

class FanOutTest : public testing::RegistryFixture {
 protected:
  FanOutTest() : RegistryFixture(true) {
    PushSender::Options o = testing::pushSenderOptions();
    // Long enough for a loaded machine, short enough to wait out a held answer.
    o.timeout = std::chrono::seconds(5);
    o.maxInFlight = 4;
    sender = std::make_unique<PushSender>(o);
    // The registry shares these records: the publisher reads its zones there.
    EXPECT_TRUE(loadTimeZones(locations));
  }
  ~FanOutTest() override { ctx->cancel(); }

  RegistrationPtr subscribe(const std::string& name, std::vector<std::string> locations, PushSink* at = nullptr) {
    // The name becomes the last segment of the path, which is what answer() is keyed by.
    const std::string endpoint = (at ? *at : sink).endpoint(name);
    return registry->registerSubscription(testing::body(locations, std::nullopt, endpoint)).value();
  }

  // Publishes one summary for london; the fan-out is over on return.
  void pushLondon(const std::string& summary) {
    // The clock reads the fixture's now when it is called, so a test can move the time between two
    // pushes.
    Publisher publisher(ctx, *registry, *sender, nullptr, [this] { return now; });
    ASSERT_TRUE(publisher.publish("london", summary));
    ++pushes;
    // Earlier pushes of the test are in the log too, so the total must have grown by exactly one.
    ASSERT_EQ(countLogged("pushed weather summary to subscribers"), pushes);
  }

  // Counts the lines that contain the text, not its occurrences.
  int countLogged(const std::string& text) {
    int n = 0;
    for (const auto& l : logged()) n += l.find(text) != std::string::npos;
    return n;
  }

  Context::Ptr ctx = Context::background();
  // 07:00 in London on a summer day.
  std::chrono::system_clock::time_point now = date::sys_days(date::year(2027) / 6 / 10) + std::chrono::hours(6);
  PushSink sink;
  std::unique_ptr<PushSender> sender;
  int pushes = 0;
};

// Subscriber c follows only paris and must get nothing, which leaves two messages. Even this short
// text makes a body of 4096 bytes, because the payload is padded.
TEST_F(FanOutTest, SendsOneMessagePerSubscriberOfTheCity) {
  auto a = subscribe("a", {"london", "paris"});
  auto b = subscribe("b", {"london"});
  subscribe("c", {"paris"});
  pushLondon("Rain & <wind> in London.\n");

  auto messages = sink.messages();
  ASSERT_EQ(messages.size(), 2u);
  std::set<std::string> paths;
  for (const auto& m : messages) {
    paths.insert(m.path);
    EXPECT_EQ(m.bodySize, 4096u);
    EXPECT_EQ(m.headers.at("content-encoding"), "aes128gcm");
    EXPECT_EQ(m.headers.at("content-type"), "application/octet-stream");
    EXPECT_EQ(m.headers.at("ttl"), "61200");
    EXPECT_EQ(m.headers.at("topic"), "london");
    EXPECT_EQ(m.headers.at("urgency"), "normal");
    EXPECT_TRUE(m.headers.at("authorization").starts_with("vapid t=")) << m.headers.at("authorization");
  }
  EXPECT_EQ(paths, (std::set<std::string>{"/push/a", "/push/b"}));
  EXPECT_EQ(countLogged("INFO pushing weather summary to subscribers count=2 location=london"), 1);
  EXPECT_EQ(countLogged("INFO pushed weather summary to subscribers count=2 location=london"), 1);
}

// The time to live runs to the city's next midnight, but is at least an hour. 07:00 leaves 17
// hours, 61200 s; 23:30 leaves 1800 s and is raised to 3600. The March day has 23 hours, so 00:30
// leaves 22.5 hours, 81000 s; the October day has 25, so 00:30 leaves 24.5 hours, 88200 s.
TEST_F(FanOutTest, TimeToLiveEndsWithTheCitysDayOnTheInjectedClock) {
  subscribe("a", {"london"});
  const auto day = [](int m, int d) { return date::sys_days(date::year(2027) / m / d); };
  using std::chrono::hours, std::chrono::minutes;
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    const char* ttl;
  } cases[] = {
      {"07:00 BST", day(6, 10) + hours(6), "61200"},
      {"23:30 BST gets the hour", day(6, 10) + hours(22) + minutes(30), "3600"},
      {"00:30 GMT as summer time begins", day(3, 28) + minutes(30), "81000"},
      {"00:30 BST as summer time ends", day(10, 30) + hours(23) + minutes(30), "88200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    now = c.now;
    pushLondon("Mild.");
    // With a single subscriber the last message belongs to this push.
    EXPECT_EQ(sink.messages().back().headers.at("ttl"), c.ttl);
  }
}

// A 404 or 410 removes the registration from every city, so gone410 leaves paris as well. A 500 or
// a time-out says nothing final about the subscription: both are logged as warnings and the
// registrations stay.
TEST_F(FanOutTest, GoneSubscriptionsAreRemovedAndFailuresLogged) {
  auto gone404 = subscribe("gone404", {"london"});
  auto gone410 = subscribe("gone410", {"london", "paris"});
  auto broken = subscribe("broken", {"london"});
  PushSink slowSink;
  auto slow = subscribe("slow", {"london"}, &slowSink);
  sink.answer("gone404", 404);
  sink.answer("gone410", 410);
  sink.answer("broken", 500);
  slowSink.answer("slow", 0);
  pushLondon("Sunny.");

  EXPECT_EQ(indexed("london"), std::vector<std::string>({registrationIdText(broken->id()), registrationIdText(slow->id())}));
  EXPECT_TRUE(indexed("paris").empty());
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(countLogged("INFO removed expired web push subscription id=" + registrationIdText(gone404->id()) +
                        " location=london"),
            1);
  EXPECT_EQ(countLogged("WARN unable to send web push to subscription id=" + registrationIdText(broken->id()) +
                        " location=london error=\"push service answered 500 Internal Server Error\""),
            1);
  EXPECT_EQ(countLogged("WARN unable to send web push to subscription id=" + registrationIdText(slow->id())), 1);
  // The closing line counts the recipients the fan-out began with, failed ones included.
  EXPECT_EQ(countLogged("pushed weather summary to subscribers count=4 location=london"), 1);

  // The next summary goes only to the registrations that are left.
  slowSink.answer("slow", 201);
  pushLondon("Cloudy.");
  EXPECT_EQ(countLogged("pushed weather summary to subscribers count=2 location=london"), 1);
}

TEST_F(FanOutTest, SendsInFlightStayWithinTheBound) {
  // Holds every message a while and counts how many are held at once.
  std::mutex mu;
  int held = 0, most = 0, total = 0;
  testing::ScriptedServer slow([&](int fd, int) {
    while (testing::ScriptedServer::readRequest(fd)) {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++held);
        ++total;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      {
        // Lowered before the answer is written. The other way round, the sender could start its
        // next message while this one still counted, and most could pass 20 with the bound kept.
        std::lock_guard lock(mu);
        --held;
      }
      testing::ScriptedServer::write(fd, "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n");
    }
  });
  for (int i = 0; i < 60; ++i)
    ASSERT_TRUE(registry->registerSubscription(
        testing::body({{"london"}}, std::nullopt, slow.url("/push/" + std::to_string(i)))));
  // The service's own time limit: a loaded machine must not turn a held
  // message into a time-out.
  PushSender::Options o = testing::pushSenderOptions();
  o.maxInFlight = 20;
  PushSender bounded(o);
  Publisher publisher(ctx, *registry, bounded);
  ASSERT_TRUE(publisher.publish("london", "Sunny."));
  ASSERT_EQ(countLogged("pushed weather summary to subscribers count=60 location=london"), 1);
  EXPECT_EQ(total, 60);
  // Both sides matter: at most 20 proves the bound, and at least 4 shows that the messages were
  // not simply sent one after another.
  EXPECT_LE(most, 20);
  EXPECT_GE(most, 4) << "the sends should overlap";
  EXPECT_EQ(countLogged("WARN"), 0) << ::testing::PrintToString(logged());
}

TEST_F(FanOutTest, CancellingEndsAFanOutInFlight) {
  // Holds every message it reads until the sender gives up on it.
  std::atomic<int> held = 0;
  testing::ScriptedServer silent([&](int fd, int) {
    if (testing::ScriptedServer::readRequest(fd)) ++held;
    testing::ScriptedServer::waitForClose(fd);
  });
  for (int i = 0; i < 8; ++i)
    ASSERT_TRUE(registry->registerSubscription(
        testing::body({{"london"}}, std::nullopt, silent.url("/push/" + std::to_string(i)))));
  PushSender::Options o = testing::pushSenderOptions();  // would wait 30 s for each answer
  o.maxInFlight = 4;
  PushSender patient(o);
  Publisher publisher(ctx, *registry, patient);
  std::thread fanOut([&] { EXPECT_TRUE(publisher.publish("london", "Sunny.")); });
  // Waits up to 3000 times 10 ms, 30 seconds, for the four sends the bound allows to reach the
  // server.
  for (int i = 0; i < 3000 && held < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(held, 4);
  auto start = std::chrono::steady_clock::now();
  ctx->cancel();
  fanOut.join();
  // The sends in flight were ended well before their own limit, and the rest
  // never started.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Still four: the other registrations were not sent to once the context was cancelled.
  EXPECT_EQ(held, 4);
  EXPECT_EQ(countLogged("error=\"Post \\\""), 4);
  EXPECT_EQ(countLogged("context canceled"), 4);
  // The closing line is logged after a cancel too, and its 8 counts recipients, not messages sent.
  EXPECT_EQ(countLogged("pushed weather summary to subscribers count=8 location=london"), 1);
}

// A city without subscribers is no error: publish succeeds, sends nothing and logs no fan-out.
// With the context already cancelled publish fails instead, and paris is used there because it
// does have a subscriber.
TEST_F(FanOutTest, PublishesOnlyWhereSomeoneIsRegistered) {
  subscribe("p", {"paris"});
  Publisher publisher(ctx, *registry, *sender);
  ASSERT_TRUE(publisher.publish("london", "Sunny."));
  EXPECT_TRUE(sink.messages().empty());
  EXPECT_EQ(countLogged("weather summary to subscribers"), 0);

  ctx->cancel();
  auto refused = publisher.publish("paris", "Sunny.");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::cancelled));
  EXPECT_TRUE(sink.messages().empty());
}

TEST_F(FanOutTest, OneFanOutPerCityAtATime) {
  // Three publishes for london at once: each must see the previous one's
  // fan-out end before its own begins.
  subscribe("london", {"london"});
  subscribe("other", {"paris"});
  Publisher publisher(ctx, *registry, *sender);
  {
    // Leaving the block joins all four calls, so the log is complete when it is read.
    std::vector<std::jthread> calls;
    for (int i = 0; i < 3; ++i) calls.emplace_back([&] { EXPECT_TRUE(publisher.publish("london", "Rain.")); });
    calls.emplace_back([&] { EXPECT_TRUE(publisher.publish("paris", "Sun.")); });
  }
  std::vector<std::string> london;
  // Each line is cut down to the part before " weather", leaving "INFO pushing" for a start and
  // "INFO pushed" for an end. Strict alternation shows that no two london fan-outs overlapped;
  // paris may fall anywhere between them.
  for (const auto& line : logged())
    if (line.find("weather summary to subscribers count=1 location=london") != std::string::npos)
      london.push_back(line.substr(line.find("INFO "), line.find(" weather") - line.find("INFO ")));
  EXPECT_EQ(london, (std::vector<std::string>{"INFO pushing", "INFO pushed", "INFO pushing", "INFO pushed",
                                              "INFO pushing", "INFO pushed"}));
  EXPECT_EQ(countLogged("pushed weather summary to subscribers count=1 location=paris"), 1);
}

// A text of 3942 bytes makes a payload of 3993, which is sent; one byte more is refused. That
// refusal is logged as a failed send, so publish itself still succeeds and the sink keeps its one
// message.
TEST_F(FanOutTest, PayloadLimitIsTheRecordSize) {
  subscribe("a", {"london"});
  // {"summary":"…","location":"london","title":"London"} around the text: 51 bytes.
  pushLondon(std::string(3993 - 51, 'x'));
  EXPECT_EQ(sink.messages().size(), 1u);
  pushLondon(std::string(3994 - 51, 'x'));
  EXPECT_EQ(sink.messages().size(), 1u);
  EXPECT_EQ(countLogged("error=\"payload has exceeded the maximum length\""), 1);
  EXPECT_EQ(pushPayload("<a&b>", "london", "<L>"),
            "{\"summary\":\"\\u003ca\\u0026b\\u003e\",\"location\":\"london\",\"title\":\"\\u003cL\\u003e\"}");
}

TEST_F(FanOutTest, PrivateEndpointsAreRefusedUnlessAllowed) {
  // The sends go straight to the PushSender, which shows that it checks endpoints itself and does
  // not rely on the registry having done so.
  PushSender strict(testing::pushSenderOptions(false));
  auto loopback = strict.send(ctx, *testing::validRegistration(sink.endpoint("x")), "{}", {});
  ASSERT_FALSE(loopback.has_value());
  EXPECT_EQ(loopback.error().message(), "push endpoint is not an https URL");
  auto httpsLoopback = strict.send(
      ctx, *testing::validRegistration("https://127.0.0.1:" + sink.endpoint("x").substr(17)), "{}", {});
  ASSERT_FALSE(httpsLoopback.has_value());
  EXPECT_NE(httpsLoopback.error().message().find("127.0.0.1"), std::string::npos) << httpsLoopback.error().message();
  EXPECT_TRUE(sink.messages().empty());
}

TEST_F(FanOutTest, SendsOnlyToTheAllowedPushServices) {
  // The sink listens on 127.0.0.1: a list without it refuses every message.
  auto options = testing::pushSenderOptions(true);
  options.endpoints.hosts = HostAllowlist::parse("127.0.0.2 *.push.example").value();
  PushSender narrowed(options);
  auto refused = narrowed.send(ctx, *testing::validRegistration(sink.endpoint("x")), "{}", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "push endpoint host 127.0.0.1 is not one of the allowed push services");
  EXPECT_TRUE(sink.messages().empty());

  options.endpoints.hosts = HostAllowlist::parse("127.0.0.1").value();
  PushSender listed(options);
  EXPECT_TRUE(listed.send(ctx, *testing::validRegistration(sink.endpoint("x")), "{}", {}).has_value());
  EXPECT_EQ(sink.messages().size(), 1u);
}

}  // namespace
}  // namespace sunup::push
