/*
 * Drives a real server over loopback sockets and checks the exact answers, headers and connection
 * endings that come back. The fixture runs the server on a thread of its own, with a handler that
 * echoes the request, so a test can tell from the body how the request was parsed. A test calls
 * start() first, then talks through raw clients, which show framing and closes that a full HTTP
 * library would hide; one test uses libcurl instead. Later tests cover ambiguous framing, chunked
 * bodies arriving a byte at a time and what happens near the connection cap. A few tests use no
 * fixture: they check listening errors, a stop before the run, and the arithmetic of the
 * descriptor limits.
 */
#include "http/server/server.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/curl_handles.h"
#include "core/log.h"
#include "http/server/connection_limits.h"
#include "http/server/raw_client.h"

namespace sunup::http {
namespace {

ServerOptions withThreads(int threads, ServerLimits limits = {}) {
  ServerOptions options;
  options.threads = threads;
  options.limits = limits;
  return options;
}

using testutil::RawClient;
using testutil::RawResponse;
using ::testing::HasSubstr;

// The /page branch sets no content type, so the text/html the tests expect has to be worked out by
// the server from these opening bytes. Changing the doctype line would change what is being
// tested.
constexpr std::string_view page = "<!DOCTYPE html>\n<html><body>hello</body></html>\n";

// Echoes what it was given, so tests see exactly what reached the handler.
Response testHandler(const Request& r) {
  if (r.path == "/page") {
    Response res;
    res.setStaticBody(page);
    return res;
  }
  if (r.path == "/typed") {
    Response res;
    res.contentType = "application/json";
    res.setBody("{}");
    return res;
  }
  // A status and nothing else: the tests expect Content-Length: 0 and no Content-Type for the 405,
  // and neither header for the 204.
  if (r.path == "/empty") return Response(405);
  if (r.path == "/nocontent") return Response(204);
  if (r.path == "/throw") throw std::runtime_error("boom");
  // Each field but the last ends in a line break, so a test can match a value to its end:
  // "query=n=1\n" does not match a query of n=10. Values are written as received, with no
  // escaping.
  std::string body = "method=" + r.method + "\npath=" + r.path + "\nquery=" + r.query + "\ntarget=" + r.target +
                     "\nbody=" + r.body + "\npeer=" + r.peer;
  // The name is looked up in lower case although the tests send X-Test: header names reach the
  // handler lowered. Two fields of the same name arrive as one value, "a, b".
  if (auto it = r.headers.find("x-test"); it != r.headers.end()) body += "\nx-test=" + it->second;
  Response res;
  res.setBody(std::move(body));
  return res;
}

// Owns one server and the thread that runs it. Nothing is started by itself, so a test can choose
// limits, address and thread count, or skip before any server exists.
class ServerTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel pick a free port, so test runs side by side do not collide. Listening
  // is done before the thread is made: once start() returns, a client can connect even if run()
  // has not been entered yet, because the kernel queues the connection.
  void start(ServerLimits limits = {}, const std::string& address = "127.0.0.1", int threads = 2) {
    address_ = address;
    server_ = std::make_unique<Server>(testHandler, withThreads(threads, limits));
    auto listened = server_->listen(address, 0);
    ASSERT_TRUE(listened) << listened.error().message();
    ASSERT_NE(server_->port(), 0);
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    // The stop has to come before the join, since run() would otherwise go on and the join would
    // never return. Both checks are needed for a test that ended before start() had made a server
    // or a thread.
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  // Failures are thrown because the ASSERT macros return without a value and so cannot be used in
  // a function that returns one; gtest reports the exception as a failure of the test. The address
  // is the one given to start(), so IPv6 tests connect over IPv6.
  RawClient connect() {
    auto c = RawClient::connect(address_, server_->port());
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }

  // Opens a new connection for each request, so an answer that closes its connection cannot
  // disturb the next case. Pass head for a HEAD request, whose Content-Length announces a body
  // that never comes.
  RawResponse exchange(std::string_view request, bool head = false) {
    auto c = connect();
    auto r = c.exchange(request, head);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }

  std::string address_;
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

void expectDate(const RawResponse& r) {
  auto d = r.header("Date");
  ASSERT_TRUE(d);
  // Read back by libc and written again it must come out the same: fixed
  // field widths, and a weekday that agrees with the date.
  std::tm tm{};
  ASSERT_NE(strptime(d->c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm), nullptr) << *d;
  // timegm ignores the parsed weekday and gmtime_r works it out anew, so a wrong one shows: "Mon,
  // 06 Nov 1994" comes back as "Sun, 06 Nov 1994". strptime also accepts a one-digit day, which
  // strftime writes with two digits, so "6 Nov" fails the comparison as well.
  std::time_t t = timegm(&tm);
  std::tm back{};
  gmtime_r(&t, &back);
  char again[64];
  std::strftime(again, sizeof again, "%a, %d %b %Y %H:%M:%S GMT", &back);
  EXPECT_EQ(*d, again);
  EXPECT_EQ(r.count("Date"), 1u);
}

std::string manyHeaders(std::size_t bytes) {
  std::string h;
  // One line is 10 + 990 + 2 = 1002 bytes. Whole lines are added until the size is reached, so the
  // result may run over by up to 1001 bytes: asking for 2 << 20 (2097152) gives 2093 lines,
  // 2097186 bytes. Each line is short, so it is the total that is refused, while the "huge header
  // value" case tests one long field.
  std::string line = "X-Filler: " + std::string(990, 'f') + "\r\n";
  while (h.size() < bytes) h += line;
  return h;
}

TEST_F(ServerTest, AnswersRequests) {
  start();
  const std::string bigBody(100 * 1024, 'b');
  // Eighty chunks of hex 400, which is 1024 bytes, make 81920 bytes of data. No length is
  // announced up front, so the server can find the body too big only by counting while it reads;
  // bigBody, in contrast, declares its size in Content-Length.
  const std::string chunkedBig = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "400\r\n" + std::string(1024, 'c') + "\r\n";
    return s + "0\r\n\r\n";
  }();
  // One request and what must come back. An empty bodyHas is a check too: it demands an empty
  // body, which is how the refusals and redirects are held to sending no text.
  struct Case {
    const char* name;
    std::string request;
    int status;
    std::vector<std::string> bodyHas = {};
    std::vector<std::pair<std::string, std::optional<std::string>>> headers = {};  // nullopt: absent
    bool head = false;
  } cases[] = {
      {"get", "GET /echo?x=1 HTTP/1.1\r\nHost: x\r\nX-Test: hi\r\n\r\n", 200,
       {"method=GET\npath=/echo\nquery=x=1\ntarget=/echo?x=1\n", "x-test=hi", "peer=127.0.0.1"},
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Connection", std::nullopt}}},
      {"lower-case method", "post /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 200,
       {"method=post\n", "body=abc"}},
      {"unknown method", "FOO /echo HTTP/1.1\r\nHost: x\r\n\r\n", 200, {"method=FOO\n"}},
      {"percent-decoded path", "GET /caf%C3%A9%20x?q=%20 HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       {"path=/caf\xC3\xA9 x\nquery=q=%20\n"}},
      {"trailing slash kept", "GET /london/ HTTP/1.1\r\nHost: x\r\n\r\n", 200, {"path=/london/\n"}},
      {"absolute form", "GET http://example.com/echo?y=2 HTTP/1.1\r\nHost: example.com\r\n\r\n", 200,
       {"path=/echo\nquery=y=2\n"}},
      {"repeated header", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Test: a\r\nx-test: b\r\n\r\n", 200, {"x-test=a, b"}},
      {"chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       200, {"body=abcde"}},
      {"sniffed page", "GET /page HTTP/1.1\r\nHost: x\r\n\r\n", 200, {std::string(page)},
       {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", std::to_string(page.size())}}},
      {"head", "HEAD /page HTTP/1.1\r\nHost: x\r\n\r\n", 200, {},
       {{"Content-Type", "text/html; charset=utf-8"}, {"Content-Length", std::to_string(page.size())}}, true},
      {"typed", "GET /typed HTTP/1.1\r\nHost: x\r\n\r\n", 200, {"{}"}, {{"Content-Type", "application/json"}}},
      {"empty answer", "GET /empty HTTP/1.1\r\nHost: x\r\n\r\n", 405, {},
       {{"Content-Length", "0"}, {"Content-Type", std::nullopt}, {"Allow", std::nullopt}}},
      {"no content", "GET /nocontent HTTP/1.1\r\nHost: x\r\n\r\n", 204, {},
       {{"Content-Length", std::nullopt}, {"Content-Type", std::nullopt}}},
      {"doubled slash", "GET //london?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 301, {},
       {{"Location", "/london?x=1"}, {"Content-Length", "0"}, {"Content-Type", std::nullopt}}},
      {"dot segment", "GET /a/./b HTTP/1.1\r\nHost: x\r\n\r\n", 301, {}, {{"Location", "/a/b"}}},
      {"dot-dot segment", "GET /a/../b/ HTTP/1.1\r\nHost: x\r\n\r\n", 301, {}, {{"Location", "/b/"}}},
      {"above the root", "GET /.. HTTP/1.1\r\nHost: x\r\n\r\n", 301, {}, {{"Location", "/"}}},
      {"encoded dot-dot", "GET /a%2F..%2Fb HTTP/1.1\r\nHost: x\r\n\r\n", 301, {}, {{"Location", "/b"}}},
      {"encoded line break", "GET //a%0D%0ASet-Cookie:%20x=1 HTTP/1.1\r\nHost: x\r\n\r\n", 301, {},
       {{"Location", "/a%0D%0ASet-Cookie:%20x=1"}, {"Set-Cookie", std::nullopt}}},
      {"head redirect", "HEAD //x HTTP/1.1\r\nHost: x\r\n\r\n", 301, {}, {{"Location", "/x"}}, true},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, {}, {{"Connection", "close"}}},
      {"short escape", "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"garbage", "BLAH\r\n\r\n", 400, {}, {{"Connection", "close"}}},
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
      {"no host", "GET /echo HTTP/1.1\r\n\r\n", 400},
      {"not a path", "GET echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"asterisk", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 200, {}, {{"Content-Length", "0"}}},
      {"asterisk for get", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"http/2 line", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 400},
      {"huge head", "GET / HTTP/1.1\r\nHost: x\r\n" + manyHeaders(2 << 20) + "\r\n", 431, {},
       {{"Connection", "close"}}},
      {"huge header value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100 * 1024, 'v') + "\r\n\r\n", 431},
      {"big body", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bigBody.size()) +
                       "\r\n\r\n" + bigBody,
       413, {}, {{"Connection", "close"}}},
      {"big chunked body", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBig, 413},
  };
  // The checks in this loop hold for every case, errors included: version HTTP/1.1, a single
  // well-formed Date, and no Cache-Control that the handler did not set.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = exchange(c.request, c.head);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.version, "HTTP/1.1");
    expectDate(r);
    for (const auto& want : c.bodyHas) EXPECT_THAT(r.body, HasSubstr(want));
    if (c.head || c.bodyHas.empty()) {
      EXPECT_EQ(r.body, "");
    }
    for (const auto& [name, value] : c.headers) EXPECT_EQ(r.header(name), value) << name;
    // The two exceptions cannot be compared with the body received: a 204 has no Content-Length at
    // all, and the answer to a HEAD gives the length of a body that is not sent.
    if (r.status != 204 && !c.head) {
      EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
    }
    EXPECT_EQ(r.header("Cache-Control"), std::nullopt);
  }
}

TEST_F(ServerTest, ReportsHandlerFailures) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The sink may be called from a server thread while the test thread waits for its answer, hence
  // the mutex. It goes in before start(), so a line logged at startup would count against the
  // single line expected below.
  log::setSinkForTesting([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  start();
  RawResponse r = exchange("GET /throw HTTP/1.1\r\nHost: x\r\n\r\n");
  // The sink refers to lines and mu on this stack, so it has to be taken out before they go away.
  // From here on lines is read without the lock.
  log::setSinkForTesting(nullptr);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.header("Connection"), "close");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("ERROR http handler failed path=/throw error=boom"));
}

TEST_F(ServerTest, HeadAnswerHasNoBodyOnTheWire) {
  start();
  auto c = connect();
  // Were the body sent, it would be read as the start of the second answer.
  ASSERT_TRUE(c.send("HEAD /page HTTP/1.1\r\nHost: x\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The argument says that this answers a HEAD, so the client must not wait for the bytes that
  // Content-Length announces.
  auto head = c.read(true);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->header("Content-Length"), std::to_string(page.size()));
  auto next = c.read();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->status, 200);
  EXPECT_THAT(next->body, HasSubstr("path=/echo"));
}

TEST_F(ServerTest, KeepsConnectionsAlive) {
  start();
  auto c = connect();
  // All three requests go over the one connection opened above. Persistence is the default in
  // HTTP/1.1, so the answers carry no Connection header.
  for (int i = 0; i < 3; ++i) {
    auto r = c.exchange("GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(r->body, HasSubstr("query=n=" + std::to_string(i)));
    EXPECT_EQ(r->header("Connection"), std::nullopt);
  }
}

TEST_F(ServerTest, AnswersPipelinedRequestsInOrder) {
  start();
  auto c = connect();
  std::string requests;
  for (int i = 0; i < 5; ++i) requests += "GET /echo?n=" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
  // A request with a body comes last, behind five without one: its four bytes are found only if
  // the server has consumed exactly the bytes of each request before it.
  requests += "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nlast";
  // All six requests are sent before the first answer is read, so the server has to keep what it
  // read beyond the current request for the next one.
  ASSERT_TRUE(c.send(requests));
  for (int i = 0; i < 5; ++i) {
    auto r = c.read();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_THAT(r->body, HasSubstr("query=n=" + std::to_string(i) + "\n"));
  }
  auto r = c.read();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->body, HasSubstr("body=last"));
}

TEST_F(ServerTest, ClosesWhenTheRequestSaysSo) {
  start();
  // The answer repeats the version of the request. HTTP/1.0 closes unless asked to stay open, and
  // then the answer has to say keep-alive; HTTP/1.1 stays open unless told otherwise, and then the
  // answer says close.
  struct Case {
    const char* name;
    std::string request;
    std::string version;
    std::optional<std::string> connection;
    bool closes;
  } cases[] = {
      {"http/1.0", "GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.0", std::nullopt, true},
      {"http/1.0 keep-alive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0", "keep-alive", false},
      {"http/1.1 close", "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1", "close", true},
      {"after an error", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1", "close", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    auto r = client.exchange(c.request);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->version, c.version);
    EXPECT_EQ(r->header("Connection"), c.connection);
    // The header alone proves little, so the connection itself is tried: either the peer has
    // really closed it, or the same request is answered on it a second time.
    if (c.closes) {
      EXPECT_TRUE(client.peerClosed());
    } else {
      auto again = client.exchange(c.request);
      ASSERT_TRUE(again) << again.error().message();
      EXPECT_EQ(again->status, 200);
    }
  }
}

TEST_F(ServerTest, ContinuesWhenTheClientExpectsIt) {
  start();
  auto c = connect();
  // Only the head is sent. The body is held back until the interim 100 has been read, so a server
  // that silently waited for the five bytes would never get them.
  ASSERT_TRUE(c.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = c.read();
  ASSERT_TRUE(interim) << interim.error().message();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.send("hello"));
  auto r = c.read();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_THAT(r->body, HasSubstr("body=hello"));
}

TEST_F(ServerTest, DropsSlowAndIdleConnections) {
  ServerLimits limits;
  limits.headerTimeout = std::chrono::milliseconds(200);
  limits.idleTimeout = std::chrono::milliseconds(200);
  start(limits);

  auto slow = connect();
  // The empty line that ends a head is missing, so the request never becomes complete and the
  // header time limit has to end it. The second client below gets a whole answer and then sends
  // nothing, which leaves it to the idle limit.
  ASSERT_TRUE(slow.send("GET /echo HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(slow.peerClosed());

  auto idle = connect();
  auto r = idle.exchange("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(idle.peerClosed());
}

TEST_F(ServerTest, ServesIPv6Loopback) {
  {
    // A throwaway server tries the address first, in a scope of its own so that it is gone before
    // start() listens. Where IPv6 is absent the test is skipped, not failed, and TearDown finds
    // nothing to stop.
    Server probe(testHandler, withThreads(1));
    if (!probe.listen("::1", 0)) GTEST_SKIP() << "no IPv6 loopback here";
  }
  start({}, "::1");
  auto r = exchange("GET /echo HTTP/1.1\r\nHost: [::1]\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr("path=/echo"));
  EXPECT_THAT(r.body, HasSubstr("peer=::1"));
}

TEST_F(ServerTest, GivesAnIPv4PeerOfAnIPv6SocketInItsIPv4Form) {
  start({}, "::ffff:127.0.0.1");
  EXPECT_THAT(exchange("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n").body, HasSubstr("peer=127.0.0.1"));
}

TEST(ServerListenTest, ReportsWhyItCannotListen) {
  // This server is never run; listening is enough to hold its port, and it has to outlive the
  // second attempt below.
  Server first(testHandler, withThreads(1));
  ASSERT_TRUE(first.listen("127.0.0.1", 0));

  Server s(testHandler, withThreads(1));
  auto taken = s.listen("127.0.0.1", first.port());
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");

  // The port is checked as an int before it is narrowed: cut to 16 bits, 70000 would become 4464,
  // and the server would listen on the wrong port without a word.
  auto high = s.listen(70000);
  ASSERT_FALSE(high);
  EXPECT_EQ(high.error().message(), "listen tcp: address 70000: invalid port");
  auto negative = s.listen(-1);
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(), "listen tcp: address -1: invalid port");
  EXPECT_EQ(s.port(), 0);
}

TEST(ServerListenTest, RunReturnsWhenStoppedFirst) {
  Server s(testHandler, withThreads(3));
  ASSERT_TRUE(s.listen("127.0.0.1", 0));
  // The stop comes before there is a loop to wake, so it has to be remembered. No other thread
  // could stop the server later, so if the early stop were lost, run() would never return and the
  // test would hang.
  s.stop();
  s.run();
}

// libcurl's write callback. It may be called several times for one body, and data is not
// null-terminated, so the length is passed on. Returning anything but size * n makes libcurl abort
// the transfer.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl, an independent client, must find the framing and keep-alive usable.
TEST_F(ServerTest, WorksWithLibcurl) {
  start();
  ASSERT_TRUE(initCurl());
  // One handle serves every transfer in this test: it keeps the open connection between them, and
  // its options stay set until changed.
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string base = "http://127.0.0.1:" + std::to_string(server_->port());
  std::string body;
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

  for (int i = 0; i < 2; ++i) {
    body.clear();
    curl_easy_setopt(curl, CURLOPT_URL, (base + "/page").c_str());
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
    long code = 0, connects = -1;
    // The string belongs to the handle: it must not be freed, and is read here before the next
    // transfer replaces it.
    char* type = nullptr;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
    curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body, page);
    ASSERT_NE(type, nullptr);
    EXPECT_STREQ(type, "text/html; charset=utf-8");
    EXPECT_EQ(connects, i == 0 ? 1 : 0);  // the second request reuses the connection
  }

  body.clear();
  // Turns the request into a HEAD. The URL is still /page from the loop, so the length must be
  // that of the page while no body arrives.
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  EXPECT_EQ(length, static_cast<curl_off_t>(page.size()));
  EXPECT_EQ(body, "");

  // Back to a GET, now for a path with a doubled slash. The server answers with a redirect, which
  // libcurl follows; the effective URL shows where it ended, with the query string kept.
  curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(curl, CURLOPT_URL, (base + "//page?a=b").c_str());
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  body.clear();
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  char* url = nullptr;
  curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url);
  EXPECT_EQ(std::string(url), base + "/page?a=b");
  EXPECT_EQ(body, page);
  curl_easy_cleanup(curl);
}

}  // namespace
}  // namespace sunup::http

namespace sunup::http {
namespace {

// A body the server misreads as "no body" would be answered as a second
// request: the answers below must be the only ones, and the connection closed.
TEST_F(ServerTest, RefusesAmbiguousFramingAndHosts) {
  start();
  // Sent straight after each head, where a body would stand. If the server took the head to have
  // no body, it would answer this as a request of its own, and the close expected below would not
  // be the next thing seen.
  const std::string hidden = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    int status;
  } cases[] = {
      {"identity", "Transfer-Encoding: identity\r\n", 400},
      {"xchunked", "Transfer-Encoding: xchunked\r\n", 400},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", 400},
      {"chunked in two fields then gzip", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", 501},
      {"with content-length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", 400},
      {"two hosts", "Host: y\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    // The extra fields follow a valid Host line, which is why the case that adds "Host: y" ends up
    // with two.
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\n" + c.head + "\r\n" + hidden));
    auto r = client.read();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(client.peerClosed());
  }
  // Here the Host value itself is tested. An empty value is accepted, whereas the "no host" case
  // in the earlier table, with no such field at all, gets 400.
  struct HostCase {
    const char* host;
    int status;
  } hosts[] = {
      {"a b", 400}, {"a@b", 400}, {"x:8o", 400}, {"[::1", 400}, {"ex\xc3\xa4mple.net", 400},
      {"x:8080", 200}, {"[::1]:8080", 200}, {"", 200},
  };
  for (const auto& h : hosts) {
    SCOPED_TRACE(h.host);
    RawResponse r = exchange(std::string("GET /echo HTTP/1.1\r\nHost: ") + h.host + "\r\n\r\n");
    EXPECT_EQ(r.status, h.status);
  }
}

// Beast's chunked parser asserts when the last chunk's size line ends one
// read and the next read brings fewer bytes than the tail needs: a build
// without NDEBUG would abort. Each byte after the size line goes in a send
// of its own, so the server reads them one at a time.
TEST_F(ServerTest, ReadsTheEndOfAChunkedBodyByteByByte) {
  start();
  struct Case {
    const char* name;
    std::string tail;  // after "0\r\n"
    int status;
    const char* body;
  } cases[] = {
      {"no trailer", "\r\n", 200, "body=abc"},
      {"trailer", "X-T: 1\r\n\r\n", 200, "body=abc"},
      {"bad trailer", "Z\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = connect();
    ASSERT_TRUE(client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n"));
    for (char b : c.tail) ASSERT_TRUE(client.send(std::string_view(&b, 1)));
    auto r = client.read();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    // For the refused trailer the expected text is empty, which any body contains, so that case
    // checks only the status.
    EXPECT_THAT(r->body, HasSubstr(c.body));
  }
  // The whole request a byte at a time, twice on one connection.
  auto client = connect();
  const std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n";
  // The second round shows that the first left nothing behind: a final line break not consumed
  // would stand in front of the next request line.
  for (int i = 0; i < 2; ++i) {
    for (char b : request) ASSERT_TRUE(client.send(std::string_view(&b, 1)));
    auto r = client.read();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(r->body, HasSubstr("body=a"));
  }
}

}  // namespace
}  // namespace sunup::http

namespace sunup::http {
namespace {

// Unlike the fixture's exchange(), this uses a connection already open, which the tests below need
// to keep particular clients idle or active. It throws, so it can stand inside an EXPECT.
RawResponse mustExchange(RawClient& c, std::string_view request) {
  auto r = c.exchange(request);
  if (!r) throw std::runtime_error(r.error().message());
  return *r;
}

constexpr std::string_view kGet = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";

// Connections that sit idle must not lock newcomers out: near the cap the
// one idle longest goes first. One loop, so "longest" is over all of them.
TEST_F(ServerTest, ClosesTheOldestIdleConnectionNearTheCap) {
  ServerLimits limits;
  limits.maxConnections = 8;  // crowded from 7 on
  // With no grace, a connection may be closed as soon as it falls idle. Six idle ones and the
  // newcomer make 7, which is where crowding starts, so exactly one has to go: idle[0], answered
  // first and so idle longest.
  limits.evictionGrace = std::chrono::milliseconds(0);
  start(limits, "127.0.0.1", 1);
  std::vector<RawClient> idle;
  for (int i = 0; i < 6; ++i) {
    idle.push_back(connect());
    EXPECT_EQ(mustExchange(idle.back(), kGet).status, 200);
  }
  auto newcomer = connect();
  EXPECT_EQ(mustExchange(newcomer, kGet).status, 200);
  EXPECT_TRUE(idle[0].peerClosed());
  // The other five must still answer on their old connections, which shows that only as many were
  // closed as needed.
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_EQ(mustExchange(idle[i], kGet).status, 200) << i;
}

// At the cap, with nothing that can be closed (both connections are in the
// middle of a request), a newcomer waits; it is answered once a slot frees.
TEST_F(ServerTest, AcceptsAgainWhenASlotFrees) {
  ServerLimits limits;
  limits.maxConnections = 2;
  // Far longer than the test runs, so closing an idle connection cannot free a slot here; only the
  // close that busy[0] asks for can.
  limits.evictionGrace = std::chrono::minutes(10);
  start(limits, "127.0.0.1", 1);
  // Stops short of the empty line that ends the head, so the loop can add "Connection: close" to
  // the first request only. Expecting a 100 lets the test know that the server has read the head
  // and is waiting for the body.
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n";
  std::vector<RawClient> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(connect());
    ASSERT_TRUE(busy.back().send(head + (i == 0 ? "Connection: close\r\n\r\n" : "\r\n")));
    auto interim = busy.back().read();  // the head has been read: not idle
    ASSERT_TRUE(interim) << i << ": " << interim.error().message();
    ASSERT_EQ(interim->status, 100);
  }
  auto newcomer = connect();  // the kernel completes the handshake; the server waits
  ASSERT_TRUE(newcomer.send(kGet));

  ASSERT_TRUE(busy[0].send("hello"));
  auto done = busy[0].read();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->status, 200);
  EXPECT_TRUE(busy[0].peerClosed());  // as it asked: its slot is the newcomer's
  // What was busy[1] is busy[0] from here on: the lines below finish the second request, which
  // stayed half sent while the newcomer was served.
  busy.erase(busy.begin());

  auto answered = newcomer.read();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->status, 200);
  ASSERT_TRUE(busy[0].send("world"));
  auto last = busy[0].read();
  ASSERT_TRUE(last) << last.error().message();
  EXPECT_THAT(last->body, HasSubstr("body=world"));
}

// A slow-head attacker reconnects at once, so the newcomer at the cap is most
// likely the attacker again: a client in mid-conversation (idle for a moment
// between requests) is never closed for it. The newcomer gets the slot of the
// slow head once that head's time is up.
TEST_F(ServerTest, KeepsActiveClientsOverNewcomersAtTheCap) {
  ServerLimits limits;
  limits.maxConnections = 2;
  limits.evictionGrace = std::chrono::minutes(10);
  // The only way to a free slot in this test: the partial request line sent by slow runs out of
  // time after 300 ms, while active is protected by its ten minutes of grace.
  limits.headerTimeout = std::chrono::milliseconds(300);
  start(limits, "127.0.0.1", 1);
  auto active = connect();
  EXPECT_EQ(mustExchange(active, kGet).status, 200);
  auto slow = connect();
  ASSERT_TRUE(slow.send("GET /echo HT"));
  auto newcomer = connect();  // the kernel completes the handshake; the server waits
  ASSERT_TRUE(newcomer.send(kGet));

  // Asked while the newcomer may still be waiting, and again at the end once it has been let in:
  // the active client keeps its connection throughout.
  EXPECT_EQ(mustExchange(active, kGet).status, 200);
  auto answered = newcomer.read();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->status, 200);
  EXPECT_TRUE(slow.peerClosed());
  EXPECT_EQ(mustExchange(active, kGet).status, 200);
}

TEST(ConnectionLimitsTest, KeepsAReserveOfDescriptors) {
  // The expected caps fit a reserve of a quarter of the files, kept between 64 and 1024, and a cap
  // of at least 16. For 1024 files that is 1024 - 256 = 768; for 65536 the reserve stops at 1024,
  // giving 64512; for 200 it rises from 50 to 64, giving 136; for 50 nothing would be left, so 16
  // stands.
  struct Case {
    std::uint64_t openFiles;
    std::size_t cap;
  } cases[] = {{1024, 768}, {4096, 3072}, {65536, 64512}, {1 << 20, (1 << 20) - 1024}, {200, 136}, {50, 16}};
  for (const auto& c : cases) EXPECT_EQ(connectionCapFor(c.openFiles), c.cap) << c.openFiles;
  // This changes the limit of the whole test process, not just of this test. The value returned
  // has to agree with what the system reports afterwards.
  auto raised = raiseOpenFileLimit();
  ASSERT_TRUE(raised) << raised.error().message();
  EXPECT_EQ(*raised, openFileLimit());
}

}  // namespace
}  // namespace sunup::http
