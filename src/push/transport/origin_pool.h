#pragma once

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "push/transport/h2_connection.h"
#include "push/transport/origin_state.h"
#include "push/transport/pool_connection.h"
#include "push/transport/push_exchange.h"

namespace sunup::push {

// What every pool of a transport shares; read-only once made. The transport
// owns it, with the TLS context and the counter it points to, and destroys
// every pool before any of them: pools hold it by reference.
struct PoolSettings {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  std::string userAgent;
  std::size_t maxAnswerBytes = 64 * 1024;
  std::function<bool(const sockaddr*)> allowAddress;
  boost::asio::ssl::context* tls = nullptr;  // never null in a pool
  H2Limits h2;
  std::size_t maxH2Connections = 16;
  std::size_t maxH1Connections = 64;
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
  std::atomic<std::uint64_t>* connectionsOpened = nullptr;  // null: not counted
};

// The connections to one origin on one event loop, and the messages waiting
// for room on them. Only ever used on that loop.
//
// A message waits in order until a connection has room (an HTTP/2 stream
// under the peer's limit, or an idle HTTP/1.1 connection); a new connection
// is opened only when the waiting messages need more room than the open and
// opening ones give, up to the limit for the origin's protocol. Retries: a
// 429 or 503 with Retry-After is sent again after the wait, at most twice; a
// refused stream (also what a GOAWAY makes of the streams above its
// last-stream-id) goes again at once; a message whose connection died with
// no answer goes again once. All within the message's deadline.
//
// Connections are kept while they work: a new one is opened only when a
// peer ended one, or when more streams are needed than the open ones give;
// each message goes to the least busy, so that none idles into a peer's
// idle timeout while the origin is busy.
// The pool tells `state` its share of the origin's in-flight bound: what
// its connections take, as their peers' SETTINGS say, and what the ones it
// may still open would take, at the last limit any peer of the origin gave.
class OriginPool final : public ConnectionEvents {
 public:
  // `loop` names the pool's share in `state`.
  OriginPool(boost::asio::any_io_executor executor, const PoolSettings& settings, PushTarget origin,
             std::shared_ptr<OriginState> state, std::size_t loop);
  ~OriginPool() override;
  OriginPool(const OriginPool&) = delete;
  OriginPool& operator=(const OriginPool&) = delete;

  void submit(PushExchangePtr x);
  // Ends every message whose context is cancelled.
  void endCancelled();
  // Closes connections idle for the idle time.
  void closeIdle();
  // Nothing waits, nothing is connected or connecting: safe to drop.
  bool empty() const;

  void answered(PoolConnection& c, const PushExchangePtr& x) override;
  void refused(PoolConnection& c, const PushExchangePtr& x) override;
  void lost(PoolConnection& c, const PushExchangePtr& x, const std::string& cause) override;
  void failed(PoolConnection& c, const PushExchangePtr& x, Error e) override;
  void roomChanged(PoolConnection& c) override;
  void wentAway(PoolConnection& c, const std::string& code) override;
  void closed(PoolConnection& c, std::vector<PushExchangePtr> unanswered, const std::string& cause) override;

 private:
  struct Open {
    std::shared_ptr<PoolConnection> connection;
    std::chrono::steady_clock::time_point lastUsed;
  };

  void finish(const PushExchangePtr& x, Result<PushResponse> r);
  void failWith(const PushExchangePtr& x, const std::string& cause, ErrorKind kind = ErrorKind::other);
  void armDeadline(const PushExchangePtr& x);
  void onDeadline(const PushExchangePtr& x);
  void waitThenResend(const PushExchangePtr& x, std::chrono::milliseconds delay);
  void requeueFront(const PushExchangePtr& x);
  void scheduleDispatch();
  void dispatch();
  void touch(PoolConnection& c);
  std::size_t usableConnections() const;
  // Streams a connection not yet settled will most likely take.
  std::size_t newConnectionStreams() const;
  void reportShare();
  void connect();
  void connected(Result<std::shared_ptr<PoolConnection>> made, bool timedOut);

  boost::asio::any_io_executor executor_;
  const PoolSettings& settings_;  // the transport's, which outlives every pool
  const PushTarget origin_;
  const std::shared_ptr<OriginState> state_;
  const std::size_t loop_;
  std::deque<PushExchangePtr> queue_;
  std::unordered_map<PushExchange*, PushExchangePtr> live_;
  std::vector<Open> open_;
  std::size_t connecting_ = 0;
  bool dispatchPosted_ = false;
  // What the last connection showed, for how many messages the next one
  // will take.
  bool learnedH1_ = false;
  std::size_t reportedShare_ = 0;  // what state_ last heard from this pool
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace sunup::push
