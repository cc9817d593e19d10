// The orderly stop seen from the socket: every answer begun is whole, and no
// connection is reset. A reset shows only as ECONNRESET on a read, so these
// tests read with plain system calls until end of input.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/server/server.h"

namespace sunup::http {
namespace {

using namespace std::chrono_literals;

const std::string kBody(16 << 10, 'x');  // several segments: a cut answer shows

enum class Ending { answered, closedAnswer, closed, reset, truncated, failed };

// One client connection, every wait bounded by a receive time limit.
class Conversation {
 public:
  explicit Conversation(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conversation() { ::close(fd_); }
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  bool connected() const { return connected_; }

  // Waits for the server to end the connection.
  Ending awaitEnd() {
    std::string got;
    Ending e = receive(got);
    return staysClosed(e == Ending::closed && got.empty() ? e : cut(e));
  }

  // Sends one GET and reads its answer: `answered` (kept alive),
  // `closedAnswer` (whole, "Connection: close", then end of input), `closed`
  // (end of input before any byte of an answer), or what went wrong.
  Ending ask(const std::string& path) { return staysClosed(askOnce(path)); }

 private:
  Ending askOnce(const std::string& path) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return errno == ECONNRESET || errno == EPIPE ? Ending::reset : Ending::failed;
    std::string got;
    std::size_t end = std::string::npos;
    while ((end = got.find("\r\n\r\n")) == std::string::npos) {
      if (Ending e = receive(got); e != Ending::answered) return got.empty() && e == Ending::closed ? e : cut(e);
    }
    std::string head = got.substr(0, end);
    std::size_t length = contentLength(head);
    while (got.size() < end + 4 + length) {
      if (Ending e = receive(got); e != Ending::answered) return cut(e);
    }
    if (head.find("\r\nConnection: close") == std::string::npos) return Ending::answered;
    std::string rest;
    Ending after = receive(rest);
    return after == Ending::closed && rest.empty() ? Ending::closedAnswer : cut(after);
  }

  // A socket closed with input unread answers data with a reset, which
  // arrives just after its FIN: a clean end stays clean for a while.
  Ending staysClosed(Ending e) {
    if (e != Ending::closed && e != Ending::closedAnswer) return e;
    // Past end of input the socket is always readable; a reset shows as an
    // error, which poll reports unasked.
    pollfd p{fd_, 0, 0};
    if (::poll(&p, 1, 300) <= 0) return e;
    int error = 0;
    socklen_t size = sizeof error;
    ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    return error == ECONNRESET || (p.revents & POLLERR) ? Ending::reset : e;
  }

  static Ending cut(Ending e) { return e == Ending::reset || e == Ending::failed ? e : Ending::truncated; }

  static std::size_t contentLength(const std::string& head) {
    auto at = head.find("\r\nContent-Length: ");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 18));
  }

  // `answered` when bytes came, `closed` on end of input.
  Ending receive(std::string& into) {
    char buf[16 << 10];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      return Ending::answered;
    }
    if (n == 0) return Ending::closed;
    return errno == ECONNRESET ? Ending::reset : Ending::failed;
  }

  int fd_ = -1;
  bool connected_ = false;
};

// Some requests wait on the blocking pool, so that a stop finds answers
// being made as well as being written and connections between requests.
class ServerStopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.threads = 4;
    options.blocking.test = [](const Request& r) { return r.path == "/slow" || r.path == "/gate"; };
    options.blocking.threads = 2;
    server_ = std::make_unique<Server>(
        [this](const Request& r) {
          if (r.path == "/slow") std::this_thread::sleep_for(2ms);
          if (r.path == "/gate") {
            entered_.set_value();
            opened_.wait();
          }
          Response res;
          res.setBody(kBody);
          return res;
        },
        std::move(options));
    auto listened = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(listened) << listened.error().message();
    ran_ = std::async(std::launch::async, [this] { server_->run(); });
  }

  void TearDown() override {
    if (!server_) return;
    if (ran_.valid() && ran_.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "run() did not return after the stop";
      server_->stop();
    }
    if (ran_.valid()) ran_.wait();
  }

  std::uint16_t port() const { return server_->port(); }

  bool waitUntilRefused() {
    for (int i = 0; i < 2000; ++i) {
      if (!Conversation(port()).connected()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }

  std::promise<void> entered_;  // "/gate" is asked once per test
  std::promise<void> open_;
  std::shared_future<void> opened_ = open_.get_future().share();
  std::unique_ptr<Server> server_;
  std::future<void> ran_;
};

TEST_F(ServerStopTest, IdleConnectionEndsWithFINAndLaterRequestIsClosedNotReset) {
  Conversation idle(port()), late(port());
  ASSERT_TRUE(idle.connected() && late.connected());
  ASSERT_EQ(idle.ask("/"), Ending::answered);
  ASSERT_EQ(late.ask("/"), Ending::answered);
  server_->shutdown(10s);
  EXPECT_EQ(idle.awaitEnd(), Ending::closed);
  // Sent after the stop: read and dropped by the server, so the client
  // sees end of input, not a reset.
  Ending e = late.ask("/");
  EXPECT_TRUE(e == Ending::closed || e == Ending::closedAnswer) << static_cast<int>(e);
  EXPECT_EQ(ran_.wait_for(15s), std::future_status::ready);
}

TEST_F(ServerStopTest, RequestBeingMadeAtTheStopGetsItsWholeAnswerWithClose) {
  Conversation c(port());
  ASSERT_TRUE(c.connected());
  auto answer = std::async(std::launch::async, [&] { return c.ask("/gate"); });
  ASSERT_EQ(entered_.get_future().wait_for(10s), std::future_status::ready);
  server_->shutdown(10s);
  // The loops are told to stop before the listener closes.
  ASSERT_TRUE(waitUntilRefused());
  open_.set_value();
  EXPECT_EQ(answer.get(), Ending::closedAnswer);
}

// New connections keep coming (like wrk with a short keep-alive) while 32
// keep-alive loops ask one request after another; then the server stops.
TEST_F(ServerStopTest, StopUnderLoadResetsNothingAndCutsNoAnswer) {
  constexpr int kLoops = 32;
  std::atomic<int> asked{0};
  std::atomic<bool> stopped{false};
  std::vector<std::future<std::vector<Ending>>> loops;
  for (int i = 0; i < kLoops; ++i) {
    loops.push_back(std::async(std::launch::async, [&, i] {
      std::vector<Ending> endings;
      Conversation c(port());
      if (!c.connected()) return std::vector<Ending>{Ending::failed};
      for (int n = 0; n < 100000; ++n) {
        Ending e = c.ask(i % 4 == 0 && n % 3 == 0 ? "/slow" : "/");
        ++asked;
        if (e != Ending::answered) {
          endings.push_back(e);
          break;
        }
      }
      return endings;
    }));
  }
  std::vector<std::thread> churn;
  for (int i = 0; i < 4; ++i) {
    churn.emplace_back([&] {
      while (!stopped) {
        Conversation c(port());
        if (!c.connected()) break;
        for (int n = 0; n < 5 && c.ask("/") == Ending::answered; ++n) {
        }
      }
    });
  }
  for (int waited = 0; asked < kLoops * 300 && waited < 2000; ++waited) std::this_thread::sleep_for(10ms);
  server_->shutdown(10s);
  EXPECT_EQ(ran_.wait_for(20s), std::future_status::ready);
  stopped = true;
  for (auto& t : churn) t.join();
  int cleanEnds = 0;
  for (auto& loop : loops) {
    for (Ending e : loop.get()) {
      EXPECT_NE(e, Ending::reset);
      EXPECT_NE(e, Ending::truncated);
      EXPECT_NE(e, Ending::failed);
      cleanEnds += e == Ending::closed || e == Ending::closedAnswer;
    }
  }
  EXPECT_EQ(cleanEnds, kLoops);
}

}  // namespace
}  // namespace sunup::http
