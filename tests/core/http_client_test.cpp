#include "core/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/standin.h"

namespace sunup {
namespace {

using namespace std::chrono_literals;

class HTTPClientTest : public testing::StandInTest<HTTPClientTest> {
 public:
  static constexpr const char* kStandIn = "forecast";

 protected:
  // Builds a request with only the URL set, so the client's defaults, such as the GET method,
  // apply unless a test changes them.
  static HTTPClient::Request get(const std::string& path) {
    HTTPClient::Request r;
    r.url = server_->baseURL() + path;
    return r;
  }
};

TEST_F(HTTPClientTest, AsksForGzipOnlyAndDecompresses) {
  HTTPClient client;
  auto req = get("/weatherapi/locationforecast/2.0/compact?lat=51.50735&lon=-0.127758");
  req.headers = {{"User-Agent", "sunup-test/1.0 test@example.com"}};
  // A null context is accepted: the request then simply cannot be cancelled.
  auto res = client.send(nullptr, req);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->statusText, "200 OK");
  // The header still says gzip although the body is already decompressed, so callers must not
  // decompress it again.
  EXPECT_EQ(res->header("content-encoding"), "gzip");
  auto doc = nlohmann::json::parse(res->body);
  // 72 hourly entries and the six-hourly tail after them.
  EXPECT_EQ(doc["properties"]["timeseries"].size(), 94u);

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "GET");
  EXPECT_EQ(seen[0]["headers"]["accept-encoding"], "gzip");
  EXPECT_EQ(seen[0]["headers"]["user-agent"], "sunup-test/1.0 test@example.com");
}

TEST_F(HTTPClientTest, SendsMethodHeadersAndBody) {
  HTTPClient client;
  auto req = get("/__echo");
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}, {"x-goog-api-key", "k"}};
  // Large enough to show that a long body goes out whole and, as checked below, without an Expect
  // header, which would ask the server's leave before sending it.
  req.body = std::string(5000, 'b');
  auto res = client.send(nullptr, req);
  ASSERT_TRUE(res) << res.error().message();
  auto echo = nlohmann::json::parse(res->body);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], req.body);
  EXPECT_EQ(echo["headers"]["content-type"], "application/json");
  EXPECT_EQ(echo["headers"]["x-goog-api-key"], "k");
  // The client's own name, sent because this request sets no User-Agent.
  EXPECT_EQ(echo["headers"]["user-agent"], "sunup/1.0");
  EXPECT_FALSE(echo["headers"].contains("expect"));

  // The same request object is reused, so headers and body are cleared by hand; an empty body must
  // not bring a Content-Type with it.
  req.method = "DELETE";
  req.headers = {};
  req.body = "";
  res = client.send(nullptr, req);
  ASSERT_TRUE(res) << res.error().message();
  echo = nlohmann::json::parse(res->body);
  EXPECT_EQ(echo["method"], "DELETE");
  EXPECT_FALSE(echo["headers"].contains("content-type"));

  // A line break inside a value would end the header and start a second one, "Injected: yes", so
  // the request has to fail.
  req.headers = {{"X-Bad", "a\r\nInjected: yes"}};
  res = client.send(nullptr, req);
  ASSERT_FALSE(res);
}

// A POST with a key and a body is followed by a plain GET on the same session; any method, header
// or body left over from the first would show up in the second echo.
TEST_F(HTTPClientTest, SessionRequestsShareNothingButTheConnection) {
  HTTPClient client;
  auto session = client.session();
  auto first = Context::background();
  auto req = get("/__echo");
  req.method = "POST";
  req.headers = {{"x-goog-api-key", "k"}};
  req.body = "b";
  auto res = session.send(first, req);
  ASSERT_TRUE(res) << res.error().message();
  res = session.send(first, get("/__echo"));
  ASSERT_TRUE(res) << res.error().message();
  auto echo = nlohmann::json::parse(res->body);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["body"], "");
  EXPECT_FALSE(echo["headers"].contains("x-goog-api-key"));

  // Each request follows its own context.
  auto second = Context::background();
  // The canceller waits for the first recorded request, so the earlier ones must be gone or it
  // would cancel before the hanging request arrives.
  server_->clearRequests();
  std::thread canceller([&] {
    // Waits until the server has the request, for at most 3000 * 10 ms = 30 seconds, and then
    // cancels in any case.
    for (int i = 0; i < 3000 && server_->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    second->cancel();
  });
  auto hang = get("/__hang");
  res = session.send(second, hang);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "Get \"" + hang.url + "\": context canceled");
  // The cancelled request must not spoil the session, and `first` was never cancelled, so this one
  // goes through.
  res = session.send(first, get("/__echo"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 200);
}

TEST_F(HTTPClientTest, ErrorStatusIsAnAnswerWithItsStatusLine) {
  HTTPClient client;
  server_->setMode({{"mode", "status"}, {"status", 429}});
  auto res = client.send(nullptr, get("/anything"));
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->status, 429);
  EXPECT_EQ(res->statusText, "429 Too Many Requests");
}

TEST_F(HTTPClientTest, FollowsNineRedirectsButNotTen) {
  HTTPClient client;
  auto ok = client.send(nullptr, get("/__redirect/9"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "arrived");
  // Nine redirects and the final page make ten requests.
  EXPECT_EQ(server_->requests().size(), 10u);

  server_->clearRequests();
  auto req = get("/__redirect/10");
  auto tooMany = client.send(nullptr, req);
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().message(), "Get \"" + req.url + "\": stopped after 10 redirects");
  // Also ten: the tenth answer is one more redirect, which is not followed.
  EXPECT_EQ(server_->requests().size(), 10u);
}

TEST_F(HTTPClientTest, CancellingEndsAHangingRequestAtOnce) {
  // The time limit is far away: only the cancellation can end this request.
  HTTPClient::Options options;
  options.totalTimeout = 10min;
  HTTPClient client(options);
  auto ctx = Context::background();
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && server_->requests().empty(); ++i) std::this_thread::sleep_for(10ms);
    ctx->cancel();
  });
  auto req = get("/__hang");
  auto res = client.send(ctx, req);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrorKind::cancelled));
  EXPECT_EQ(res.error().message(), "Get \"" + req.url + "\": context canceled");

  // Already cancelled: nothing is sent.
  server_->clearRequests();
  // `ctx` stays cancelled from the first half, so the call fails before anything reaches the
  // server.
  res = client.send(ctx, get("/__echo"));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrorKind::cancelled));
  EXPECT_TRUE(server_->requests().empty());
}

// The context is never cancelled here, so the end can only come from the 300 ms limit, and its
// error kind must be timeout and not cancelled.
TEST_F(HTTPClientTest, HangingPeerRunsIntoTheTimeLimit) {
  HTTPClient::Options options;
  options.totalTimeout = 300ms;
  HTTPClient client(options);
  server_->setMode({{"mode", "hang"}});
  auto req = get("/weatherapi/locationforecast/2.0/compact?lat=1&lon=2");
  auto res = client.send(Context::background(), req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().is(ErrorKind::timeout)) << res.error().message();
  EXPECT_TRUE(res.error().message().starts_with("Get \"" + req.url + "\": ")) << res.error().message();
}

TEST_F(HTTPClientTest, BodyOverTheLimitFails) {
  HTTPClient::Options options;
  // The limit is inclusive: 1000 bytes pass and 1001 fail.
  options.maxBodyBytes = 1000;
  HTTPClient client(options);
  auto fits = client.send(nullptr, get("/__bytes/1000"));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->body.size(), 1000u);
  auto tooBig = client.send(nullptr, get("/__bytes/1001"));
  ASSERT_FALSE(tooBig);
  EXPECT_NE(tooBig.error().message().find("exceeds 1000 bytes"), std::string::npos);

  // A request's own limit replaces the client's, lower or higher.
  struct Case {
    std::size_t limit, bytes;
    bool fits;
  } cases[] = {{500, 500, true}, {500, 501, false}, {2000, 1500, true}, {2000, 2001, false}};
  for (const auto& c : cases) {
    auto req = get("/__bytes/" + std::to_string(c.bytes));
    // The client's limit is still 1000, so 1500 bytes passing under 2000 shows a raised limit, and
    // 501 failing under 500 a lowered one.
    req.maxBodyBytes = c.limit;
    auto res = client.send(nullptr, req);
    EXPECT_EQ(res.has_value(), c.fits) << c.limit << " " << c.bytes;
    if (!res) {
      EXPECT_NE(res.error().message().find("exceeds " + std::to_string(c.limit) + " bytes"), std::string::npos);
    }
  }
}

// The refusal comes back as an ordinary error with the usual method and URL in front, not as a
// response.
TEST_F(HTTPClientTest, RefusesOtherSchemes) {
  HTTPClient client;
  HTTPClient::Request req;
  req.url = "file:///etc/passwd";
  auto res = client.send(nullptr, req);
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("Get \"file:///etc/passwd\": ")) << res.error().message();
}

TEST_F(HTTPClientTest, ConcurrentRequestsShareOneClient) {
  HTTPClient client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto res = client.send(nullptr, get("/__bytes/100"));
        // The threads only count successes; the one check is made after all are joined, where 8
        // threads with 10 requests each must give 80.
        if (res && res->status == 200 && res->body.size() == 100) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 80);
}

}  // namespace
}  // namespace sunup
