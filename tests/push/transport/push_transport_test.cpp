/*
 * Posts to small servers inside the test process, over real loopback sockets, and checks what the
 * transport does with connections, failures, refused addresses, cancellation and certificates.
 * Loop wraps a PushTransport and sends one fixed header and body; a handler given to
 * ScriptedServer decides, connection by connection, what comes back. TLSServer plays the HTTPS
 * side and counts connections and intact messages from its own threads. Servers are made before
 * the clients that use them, so a client is gone, and its connections closed, when its server is
 * torn down.
 */
#include "push/transport/push_transport.h"

#include <stdlib.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "push/push_sender.h"
#include "support/local_certificate.h"
#include "support/push_sender_options.h"
#include "support/registry_fixture.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace sunup::push {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using testing::ScriptedServer;

const std::string kCreated = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";

// A transport of one event loop, so that connections are counted per
// origin; each post waits for its answer.
class Loop {
 public:
  explicit Loop(PushTransport::Options options = {}) : transport_(make(std::move(options))) {}

  Result<PushTransport::Response> post(const std::string& url, Context::Ptr ctx = Context::background()) {
    return transport_->postAndWait(ctx, url, {{"TTL", "30"}}, "message");
  }

 private:
  // Takes the options by value and sets the loop count itself, so a caller's own loops value is
  // overridden without touching its copy. Static, because it runs in the initialiser of
  // transport_, before that member exists.
  static std::unique_ptr<PushTransport> make(PushTransport::Options o) {
    o.loops = 1;
    return PushTransport::create(std::move(o)).value();
  }
  std::unique_ptr<PushTransport> transport_;
};

TEST(PushTransportTest, KeepsConnectionsAndRetriesOneThePushServiceClosed) {
  std::atomic<int> requests{0};
  ScriptedServer server([&](int fd, int connection) {
    // The first connection answers twice, then closes without a word; the
    // second asks to be closed after its answer.
    for (int answered = 0; answered < (connection == 0 ? 2 : 1); ++answered) {
      if (!ScriptedServer::readRequest(fd)) return;
      ++requests;
      ScriptedServer::write(fd, connection == 1 ? "HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"
                                                : kCreated);
    }
    if (connection == 0) return ::shutdown(fd, SHUT_RDWR), void();
    // The server leaves the closing to the client here. Were connection 1 kept in spite of its
    // Connection: close, the fourth post would go out on it and get no answer.
    ScriptedServer::waitForClose(fd);
  });
  Loop loop;
  for (int i = 0; i < 4; ++i) {
    auto r = loop.post(server.url());
    ASSERT_TRUE(r.has_value()) << i << ": " << r.error().message();
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->statusText, "201 Created");
  }
  // Only requests that were read are counted, so the third post, sent again after the first
  // connection closed, adds one to the total and not two.
  EXPECT_EQ(requests, 4);
  // 1, 2 on the first; 3 fails there unanswered and goes again on the
  // second, which is then closed; 4 on a third.
  EXPECT_EQ(server.accepted(), 3);
}

TEST(PushTransportTest, FailuresNameTheRequestAndTheCause) {
  ScriptedServer server([](int fd, int) {
    while (ScriptedServer::readRequest(fd)) {
      // Both answers leave in one write, so the client must step over the 100 and go on parsing
      // the bytes behind it for the final 200.
      ScriptedServer::write(fd, "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    }
  });
  ScriptedServer silent([](int fd, int) { ScriptedServer::waitForClose(fd); });
  ScriptedServer chatty([](int fd, int) {
    if (!ScriptedServer::readRequest(fd)) return;
    ScriptedServer::write(fd, "HTTP/1.1 201 Created\r\nContent-Length: 70000\r\n\r\n" + std::string(70000, 'x'));
    ScriptedServer::waitForClose(fd);
  });
  ScriptedServer garbled([](int fd, int) {
    if (!ScriptedServer::readRequest(fd)) return;
    ScriptedServer::write(fd, "HELLO THERE\r\n\r\n");
    ScriptedServer::waitForClose(fd);
  });
  int closedPort;
  {
    ScriptedServer gone([](int, int) {});
    closedPort = gone.port();
  }

  PushTransport::Options options;
  // Short so that the silent case ends soon. The expected cause "no answer within 300 ms" quotes
  // this value, so the two change together.
  options.timeout = 300ms;
  Loop loop(options);
  auto ok = loop.post(server.url());
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->status, 200) << "an interim answer is not the answer";

  struct Case {
    std::string url;
    std::string cause;
    ErrorKind kind = ErrorKind::other;
  };
  const std::vector<Case> cases = {
      {silent.url(), "no answer within 300 ms", ErrorKind::timeout},
      {chatty.url(), "response body exceeds 65536 bytes"},
      {garbled.url(), "bad version"},
      {"http://127.0.0.1:" + std::to_string(closedPort) + "/push/1", "Connection refused"},
      {"https://exa mple.org/push", "push endpoint is not an absolute URL of visible ASCII characters"},
      {"https://push.example/a\r\nX-Injected: 1", "push endpoint is not an absolute URL of visible ASCII characters"},
      {"https://push.example/caf\xc3\xa9", "push endpoint is not an absolute URL of visible ASCII characters"},
      {"https://push.example.ne%74/x", "push endpoint host has a %-escape"},
      {"ftp://push.example/x", "push endpoint is not an http or https URL"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = loop.post(c.url);
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().message(), "Post \"" + c.url + "\": " + c.cause);
    EXPECT_EQ(r.error().kind(), c.kind) << c.url;
    // A loose bound: far above the 300 ms timeout, so a slow machine passes, yet it fails a post
    // that hangs for long before giving its error.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.url;
  }
}

TEST(PushTransportTest, RefusedAddressesAreNeverConnected) {
  ScriptedServer server([](int fd, int) { ScriptedServer::waitForClose(fd); });
  PushTransport::Options options;
  options.allowAddress = [](const sockaddr*) { return false; };
  Loop loop(options);
  auto r = loop.post(server.url());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Post \"" + server.url() + "\": connection to 127.0.0.1 port " +
                                     std::to_string(server.port()) + " refused: address not allowed");
  EXPECT_EQ(server.accepted(), 0);
}

TEST(PushTransportTest, CancellingEndsASendAtOnce) {
  ScriptedServer silent([](int fd, int) { ScriptedServer::waitForClose(fd); });
  PushSender sender(testing::pushSenderOptions());
  auto ctx = Context::background()->child();
  // Declared after ctx and joining in its destructor, so the thread has ended before the ctx it
  // captures by reference goes away, also when an assertion returns early.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx->cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = sender.send(ctx, *testing::validRegistration(silent.url()), "{}", {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Post \"" + silent.url() + "\": context canceled");
  EXPECT_EQ(r.error().kind(), ErrorKind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// A push service over TLS with a certificate for "localhost" only.
class TLSServer {
 public:
  // Port 0 lets the system pick a free port, which url() reads back. The thread starts last, once
  // the certificate is loaded and the socket listens, so a client may connect as soon as the
  // constructor returns.
  TLSServer(const std::string& cert, const std::string& key) {
    tls_.use_certificate_chain_file(cert);
    tls_.use_private_key_file(key, asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  ~TLSServer() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    // The shutdown makes the blocked accept fail, which ends serve(). This thread is joined before
    // the others because it alone adds to connections_, and the loop below needs that vector to
    // stand still.
    thread_.join();
    for (auto& c : connections_) c.join();
  }
  std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(acceptor_.local_endpoint().port()) + "/push/1";
  }
  int accepted() const { return accepted_; }
  std::size_t bodies() const { return bodies_; }

 private:
  // A thread per connection, each kept until the client closes it (the
  // tests close theirs before the server goes).
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket = acceptor_.accept(ec);
      if (ec) return;
      // Counted before the handshake, so connections that the client gives up over the certificate
      // are included.
      ++accepted_;
      connections_.emplace_back([this, s = std::move(socket)]() mutable { exchange(s); });
    }
  }
  void exchange(asio::ip::tcp::socket& socket) {
    boost::system::error_code ec;
    asio::ssl::stream<asio::ip::tcp::socket&> stream(socket, tls_);
    stream.handshake(asio::ssl::stream_base::server, ec);
    // Outside the loop, because a read may take in bytes of the following request and the next
    // read must find them.
    boost::beast::flat_buffer buffer;
    while (!ec) {
      http::request<http::string_body> req;
      http::read(stream, buffer, req, ec);
      if (ec) break;
      if (req.body() == "message" && req[http::field::host].starts_with("localhost:")) ++bodies_;
      http::response<http::empty_body> res{http::status::created, 11};
      // Sets Content-Length: 0, without which the client could not tell where the answer ends on a
      // connection that stays open.
      res.prepare_payload();
      http::write(stream, res, ec);
    }
  }

  asio::io_context io_;
  asio::ssl::context tls_{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::vector<std::thread> connections_;  // only the accepting thread adds
  std::atomic<int> accepted_{0};
  std::atomic<std::size_t> bodies_{0};
};

TEST(PushTransportTest, TLSPeersAreVerifiedAgainstTheTrustStoreAndTheName) {
  testing::TempDir dir;
  const auto [cert, key] = testing::makeLocalhostCertificate(dir);
  ASSERT_FALSE(::testing::Test::HasFailure());
  TLSServer server(cert, key);

  {
    // Not in the trust store.
    Loop loop;
    auto r = loop.post(server.url("localhost"));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("TLS handshake failed: certificate verify failed"), std::string::npos)
        << r.error().message();
  }

  const char* before = ::getenv("SSL_CERT_FILE");
  // Copied at once, since the pointer from getenv may not outlive the setenv below.
  const std::string saved = before ? before : "";
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);
  {
    Loop trusting;
    ::unsetenv("SSL_CERT_FILE");
    // The variable goes back as soon as trusting is built; the posts below still succeed, so the
    // trust store has been read by then. An empty earlier value is treated like an unset one.
    if (!saved.empty()) ::setenv("SSL_CERT_FILE", saved.c_str(), 1);

    for (int i = 0; i < 2; ++i) {
      auto r = trusting.post(server.url("localhost"));
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->status, 201);
    }
    // The certificate does not name the address.
    auto wrongName = trusting.post(server.url("127.0.0.1"));
    ASSERT_FALSE(wrongName.has_value());
    EXPECT_NE(wrongName.error().message().find("certificate verify failed"), std::string::npos)
        << wrongName.error().message();
  }
  // Both come from the trusted posts: a client that refuses the certificate sends no request.
  EXPECT_EQ(server.bodies(), 2u);
  // The two messages shared one connection; the refused ones had their own.
  EXPECT_EQ(server.accepted(), 3);
}

}  // namespace
}  // namespace sunup::push
