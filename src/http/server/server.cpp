#include "http/server/server.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/ascii.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "http/server/connection_limits.h"
#include "http/server/worker.h"
#include "http/server/task_pool.h"

namespace sunup::http {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

}  // namespace

struct Server::Impl {
  Impl(Handler h, int threads, ServerLimits l, BlockingPool b, const HeaderList& headers, Metrics* metrics)
      : handler(std::move(h)),
        limits(l),
        blocking(std::move(b.test)),
        budget(l.maxConnections ? l.maxConnections : connectionCapFor(openFileLimit())) {
    for (const auto& [name, value] : headers) everyAnswer += name + ": " + value + "\r\n";
    if (blocking) pool = std::make_unique<TaskPool>(b.threads, b.maxQueued);
    int n = std::max(threads, 1);
    for (int i = 0; i < n; ++i) {
      workers.push_back(std::make_unique<Worker>(handler, limits, blocking, pool.get(), budget, everyAnswer, metrics));
      workers.back()->headBudget = limits.headBudgetBytes / static_cast<std::size_t>(n);
    }
  }
  // The accept loop is destroyed before the workers, whose sessions, closed
  // as their loops go, would otherwise wake a waiter that posts to it.
  ~Impl() { budget.whenRoom(nullptr); }

  Result<void> listen(std::string_view address, std::int64_t port);
  void accept();
  void handTo(Worker& target, tcp::socket socket, bool makeRoom);
  void takeBacklog();
  void acceptLater();
  void acceptWhenRoom();
  void askForRoom();
  void keepAskingForRoom();
  void shutdown(std::chrono::milliseconds grace);

  Handler handler;
  ServerLimits limits;
  BlockingTest blocking;
  ConnectionBudget budget;  // before the workers: their sessions report to it
  std::string everyAnswer;  // header lines, each ending in CRLF
  std::vector<std::unique_ptr<Worker>> workers;
  // The accept loop has a thread of its own: at the cap under attack it
  // accepts and hands over thousands of connections a second, which on a
  // serving loop would hold up that loop's answers.
  asio::io_context acceptLoop{1};  // before the acceptor and timers below, which live in it
  // After the workers, so it is stopped while the loops its tasks post to and
  // the sessions its queue holds still exist.
  std::unique_ptr<TaskPool> pool;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::optional<asio::steady_timer> roomRetry;
  std::chrono::milliseconds acceptBackoff{0};
  bool acceptFailing = false;  // warned once for the current run of failures
  bool stopping = false;       // acceptor state: only on the accept loop
  std::size_t nextWorker = 0;
  std::atomic<std::uint16_t> boundPort{0};
};

Result<void> Server::Impl::listen(std::string_view address, std::int64_t port) {
  if (acceptor) return fail("already listening");
  std::string shown = address.find(':') != std::string_view::npos ? "[" + std::string(address) + "]"
                                                                   : std::string(address);
  if (port < 0 || port > 65535) return fail("listen tcp: address " + std::to_string(port) + ": invalid port");
  shown += ":" + std::to_string(port);
  auto portNumber = static_cast<unsigned short>(port);

  asio::io_context& ioc = acceptLoop;
  tcp::acceptor a(ioc);
  error_code ec;
  tcp::endpoint endpoint;
  bool dualStack = false;
  if (address.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), portNumber);
    a.open(tcp::v6(), ec);
    if (ec) {
      endpoint = tcp::endpoint(tcp::v4(), portNumber);
      ec.clear();
      a.open(tcp::v4(), ec);
    } else {
      dualStack = true;
    }
  } else {
    auto ip = asio::ip::make_address(std::string(address), ec);
    if (ec) return fail("listen tcp " + shown + ": " + ascii::lowerFirst(ec.message()));
    endpoint = tcp::endpoint(ip, portNumber);
    a.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("listen tcp " + shown + ": socket: " + ascii::lowerFirst(ec.message()));
  if (dualStack) {
    a.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("listen tcp " + shown + ": setsockopt: " + ascii::lowerFirst(ec.message()));
  }
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("listen tcp " + shown + ": setsockopt: " + ascii::lowerFirst(ec.message()));
  a.bind(endpoint, ec);
  if (ec) return fail("listen tcp " + shown + ": bind: " + ascii::lowerFirst(ec.message()));
  a.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + shown + ": listen: " + ascii::lowerFirst(ec.message()));
  boundPort = a.local_endpoint().port();
  acceptor.emplace(std::move(a));
  acceptRetry.emplace(ioc);
  roomRetry.emplace(ioc);
  accept();
  return {};
}

void Server::Impl::accept() {
  if (stopping) return;
  if (budget.full()) {
    acceptWhenRoom();
    return;
  }
  Worker& target = *workers[nextWorker];
  nextWorker = (nextWorker + 1) % workers.size();
  acceptor->async_accept(target.ioc, [this, &target](error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec && stopping) return;
    if (ec) {
      // Out of descriptors despite the cap (the reserve ran out): make room
      // and wait instead of spinning, and say so once, not per attempt.
      if (!acceptFailing) log::warn("http accept failed", {{"error", ascii::lowerFirst(ec.message())}});
      acceptFailing = true;
      askForRoom();
      acceptLater();
      return;
    }
    acceptFailing = false;
    acceptBackoff = std::chrono::milliseconds(0);
    // Accepted just as the stop began: dropping it would reset the client.
    if (stopping) {
      handTo(target, std::move(socket), false);
      return;
    }
    handTo(target, std::move(socket), true);
    accept();
  });
}

void Server::Impl::handTo(Worker& target, tcp::socket socket, bool makeRoom) {
  budget.opened();
  bool crowded = makeRoom && budget.crowded();
  asio::post(target.ioc, [&target, crowded, s = std::move(socket)]() mutable {
    // Keeps a slot free for the next newcomer; never the newcomer itself.
    if (crowded) target.evictOldest();
    target.serve(std::move(s));
  });
}

// Closing a listener resets the connections still in its backlog, whose
// clients may already have sent a request: they are taken first, and the
// loops, already stopping, answer or end them cleanly. One that completes its
// handshake between the last accept and the close is still reset; the
// kernel gives no way to close that gap.
void Server::Impl::takeBacklog() {
  error_code ec;
  acceptor->non_blocking(true, ec);
  while (!ec) {
    Worker& target = *workers[nextWorker];
    tcp::socket socket = acceptor->accept(target.ioc, ec);
    if (ec) break;
    nextWorker = (nextWorker + 1) % workers.size();
    handTo(target, std::move(socket), false);
  }
  acceptor->close(ec);
}

// Every loop closes its longest-waiting connection, and accepting resumes
// when any connection has gone; if none can be closed yet, that is when one
// has waited out its grace or ends by itself.
void Server::Impl::acceptWhenRoom() {
  askForRoom();
  asio::io_context& ioc = acceptLoop;
  budget.whenRoom([this, &ioc] { asio::post(ioc, [this] { accept(); }); });
  keepAskingForRoom();
}

// While full, asks again four times per grace: connections too fresh to
// close a moment ago may have waited long enough by now.
void Server::Impl::keepAskingForRoom() {
  roomRetry->expires_after(std::clamp<std::chrono::milliseconds>(limits.evictionGrace / 4, std::chrono::milliseconds(5),
                                                                 std::chrono::milliseconds(50)));
  roomRetry->async_wait([this](error_code ec) {
    if (ec || stopping || !budget.full()) return;
    askForRoom();
    keepAskingForRoom();
  });
}

void Server::Impl::askForRoom() {
  for (auto& w : workers) asio::post(w->ioc, [&w = *w] { w.evictOldest(); });
}

void Server::Impl::shutdown(std::chrono::milliseconds grace) {
  auto until = std::chrono::steady_clock::now() + grace;
  asio::post(acceptLoop, [this, until] {
    if (stopping) return;
    stopping = true;
    if (acceptRetry) acceptRetry->cancel();
    if (roomRetry) roomRetry->cancel();
    // Before the backlog's connections are handed over, so that each loop
    // already stops when they reach it.
    for (auto& w : workers) asio::post(w->ioc, [&w = *w, until] { w.beginShutdown(until); });
    if (acceptor) takeBacklog();
  });
}

void Server::Impl::acceptLater() {
  acceptBackoff = std::clamp<std::chrono::milliseconds>(acceptBackoff * 2, std::chrono::milliseconds(5),
                                                        std::chrono::seconds(1));
  acceptRetry->expires_after(acceptBackoff);
  acceptRetry->async_wait([this](error_code ec) {
    if (!ec) accept();
  });
}

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), options.threads, options.limits, std::move(options.blocking),
                                   options.everyAnswer, options.metrics)) {}

Server::~Server() { stop(); }

Result<void> Server::listen(std::int64_t port) { return impl_->listen("", port); }

Result<void> Server::listen(std::string_view address, std::int64_t port) {
  if (address.empty()) return fail("listen tcp: missing address");
  return impl_->listen(address, port);
}

std::uint16_t Server::port() const { return impl_->boundPort; }

void Server::run() {
  std::vector<std::thread> threads;
  if (impl_->pool) impl_->pool->start();
  threads.emplace_back([this] {
    nameThisThread("http-accept");
    impl_->acceptLoop.run();
  });
  for (std::size_t i = 1; i < impl_->workers.size(); ++i) {
    threads.emplace_back([&w = *impl_->workers[i], i] {
      nameThisThread("http-loop-" + std::to_string(i));
      w.run();
    });
  }
  impl_->workers[0]->run();
  for (auto& t : threads) t.join();
  // With the loops ended no session can be touched by two threads any more.
  if (impl_->pool) impl_->pool->stop();
}

void Server::shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }

void Server::stop() {
  impl_->acceptLoop.stop();
  for (auto& w : impl_->workers) w->ioc.stop();
}

}  // namespace sunup::http
