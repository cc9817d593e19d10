/*
 * Sends the messages for one origin over a limited number of HTTP/1.1 or HTTP/2 connections.
 * submit() enters a message in live_ and queue_; dispatch() hands queued messages to the least
 * busy connection and opens more when the room on its way is too small. Connections report back
 * through the event methods, which finish a message, queue it again or let it wait out a
 * Retry-After. A message ends in finish(), which runs its callback once. Events that free room or
 * return a message post the next dispatch, and alive_ tells handlers that wake late whether the
 * pool still exists.
 */
#include "push/transport/origin_pool.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "push/transport/h1_connection.h"
#include "push/transport/retry_after.h"

namespace sunup::push {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using TLSStream = asio::ssl::stream<tcp::socket>;

// Answers that ask the sender to come back later.
constexpr int kMaxBackoffs = 2;
// A push service that refuses the same message again and again is broken.
constexpr int kMaxResends = 4;

bool isAddressLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One connection being made: everything its timer may touch.
struct Attempt {
  explicit Attempt(asio::any_io_executor ex) : resolver(ex), timer(ex) {}
  tcp::resolver resolver;
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<TLSStream> secure;
  asio::steady_timer timer;
  bool timedOut = false;

  tcp::socket& socket() { return secure ? secure->next_layer() : *plain; }
};

// Ends the attempt where it stands once `limit` has passed.
void armConnectTimeout(const std::shared_ptr<Attempt>& a, std::chrono::milliseconds limit) {
  a->timer.expires_after(limit);
  a->timer.async_wait([a](const error_code& ec) {
    if (ec) return;
    a->timedOut = true;
    // Cuts short whichever step is waiting: the lookup by cancel(), connect and handshake by
    // closing the socket. Before the lookup ends there is no socket yet, and after success it has
    // moved into the connection, hence the test of both pointers.
    a->resolver.cancel();
    error_code ignored;
    if (a->plain || a->secure) a->socket().close(ignored);
  });
}

}  // namespace

OriginPool::OriginPool(asio::any_io_executor executor, const PoolSettings& settings, PushTarget origin,
                       std::shared_ptr<OriginState> state, std::size_t loop)
    : executor_(std::move(executor)),
      settings_(settings),
      origin_(std::move(origin)),
      state_(std::move(state)),
      loop_(loop) {}

OriginPool::~OriginPool() {
  // Has to come before the closing: close() reports back through closed(), which posts a dispatch,
  // and that must find the pool gone.
  alive_.reset();
  for (auto& o : open_) o.connection->close("the sender is stopping");
}

bool OriginPool::empty() const { return live_.empty() && open_.empty() && connecting_ == 0 && !dispatchPosted_; }

void OriginPool::submit(PushExchangePtr x) {
  if (x->ctx && x->ctx->cancelled()) return failWith(x, "context canceled", ErrorKind::cancelled);
  state_->messageSubmitted();
  live_.emplace(x.get(), x);
  armDeadline(x);
  queue_.push_back(std::move(x));
  dispatch();
}

// `finished` lets only the first of an answer, a deadline and a cancellation count. A finished
// exchange may still stand in queue_, where dispatch() skips it.
void OriginPool::finish(const PushExchangePtr& x, Result<PushResponse> r) {
  if (x->finished) return;
  x->finished = true;
  if (x->timer) x->timer->cancel();
  live_.erase(x.get());
  x->connection = nullptr;
  // The body is the bulk of what a message holds; the queue may keep the
  // exchange a little longer.
  std::string().swap(x->body);
  // Moved out and called last, since the callback may submit another message and should find the
  // pool's records up to date.
  auto done = std::move(x->done);
  if (done) done(std::move(r));
}

void OriginPool::failWith(const PushExchangePtr& x, const std::string& cause, ErrorKind kind) {
  finish(x, fail("Post \"" + x->url + "\": " + cause, kind));
}

// The deadline is a fixed point in time, so arming it again after a Retry-After wait gives no
// extra time. waitThenResend() uses the same timer; a deadline handler already queued at that
// moment arrives without an error, and `waiting` stops it.
void OriginPool::armDeadline(const PushExchangePtr& x) {
  if (!x->timer) x->timer.emplace(executor_);
  x->timer->expires_at(x->deadline);
  x->timer->async_wait([this, x, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
    if (ec || alive.expired() || x->finished || x->waiting) return;
    onDeadline(x);
  });
}

void OriginPool::onDeadline(const PushExchangePtr& x) {
  // Worked out before abandon(), which may close a connection. The connection gets the blame only
  // if the message is on none, none is usable and one is being made. With limits of 10,000 ms to
  // connect and 5,000 ms in all, the text says 5000.
  const bool connecting = x->connection == nullptr && usableConnections() == 0 && connecting_ > 0;
  // Comes before failWith(), because finish() clears x->connection and frees the body the
  // connection may still be sending.
  if (x->connection) x->connection->abandon(*x);
  if (connecting) {
    failWith(x, "connection timed out after " + std::to_string(std::min(settings_.connectTimeout, settings_.timeout).count()) + " ms",
             ErrorKind::timeout);
  } else {
    failWith(x, "no answer within " + std::to_string(settings_.timeout.count()) + " ms", ErrorKind::timeout);
  }
  scheduleDispatch();
}

void OriginPool::endCancelled() {
  // Collected first, because failWith() erases from live_ and would break a loop over it.
  std::vector<PushExchangePtr> ended;
  for (const auto& [p, x] : live_)
    if (x->ctx && x->ctx->cancelled()) ended.push_back(x);
  for (const auto& x : ended) {
    if (x->connection) x->connection->abandon(*x);
    failWith(x, "context canceled", ErrorKind::cancelled);
  }
  if (!ended.empty()) scheduleDispatch();
}

void OriginPool::requeueFront(const PushExchangePtr& x) {
  x->connection = nullptr;
  queue_.push_front(x);
  scheduleDispatch();
}

void OriginPool::touch(PoolConnection& c) {
  for (auto& o : open_)
    if (o.connection.get() == &c) o.lastUsed = Clock::now();
}

void OriginPool::answered(PoolConnection& c, const PushExchangePtr& x) {
  touch(c);
  x->connection = nullptr;
  const int status = x->response.status;
  // With 10,000 ms left, a delay of 3,000 is waited out, while one of 12,000 would pass the
  // deadline, so the caller gets the answer as it is. The same goes for a third such answer after
  // two waits.
  if ((status == 429 || status == 503) && x->response.retryAfter && x->backoffs < kMaxBackoffs) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(x->deadline - Clock::now());
    auto delay = retryAfterDelay(*x->response.retryAfter, std::chrono::system_clock::now(), left);
    if (delay && *delay < left) {
      ++x->backoffs;
      waitThenResend(x, *delay);
      return;
    }
  }
  finish(x, std::move(x->response));
}

// The new expiry cancels the wait for the deadline, which is armed again afterwards. Meanwhile the
// message is neither in queue_ nor on a connection, but it stays in live_, where endCancelled()
// finds it.
void OriginPool::waitThenResend(const PushExchangePtr& x, std::chrono::milliseconds delay) {
  x->waiting = true;
  x->timer->expires_after(delay);
  x->timer->async_wait([this, x, alive = std::weak_ptr<bool>(alive_)](const error_code& ec) {
    if (ec || alive.expired() || x->finished) return;
    x->waiting = false;
    armDeadline(x);
    queue_.push_back(x);
    dispatch();
  });
}

void OriginPool::refused(PoolConnection& c, const PushExchangePtr& x) {
  touch(c);
  state_->streamRefused();
  if (x->finished) return;
  // Four refusals send the message again; the fifth makes `resends` 5 and fails it. A refused
  // stream was not processed by the peer, so repeating it does not deliver it twice.
  if (++x->resends > kMaxResends)
    return failWith(x, "the push service refused the message " + std::to_string(x->resends) + " times");
  requeueFront(x);
}

void OriginPool::failed(PoolConnection& c, const PushExchangePtr& x, Error e) {
  touch(c);
  failWith(x, e.message());
  scheduleDispatch();
}

void OriginPool::roomChanged(PoolConnection&) {
  // At once, not with the dispatch: a lowered limit must reach the senders
  // before the answers that free places do.
  reportShare();
  scheduleDispatch();
}

void OriginPool::wentAway(PoolConnection&, const std::string&) { state_->goAwayReceived(); }

void OriginPool::lost(PoolConnection& c, const PushExchangePtr& x, const std::string& cause) {
  if (x->finished) return;
  // The peer may have handled the message before the stream or connection ended, so it is sent
  // again once only; a second loss fails it with that cause.
  if (x->resentAfterDeath) return failWith(x, cause);
  x->resentAfterDeath = true;
  // A peer that reset a stream may be about to close the connection.
  x->lostOn = &c;
  requeueFront(x);
}

// The connection stays in open_ until a later dispatch() removes it, because the caller may be
// looping over open_, as the destructor does. It is no longer usable, so the share leaves it out
// at once.
void OriginPool::closed(PoolConnection& c, std::vector<PushExchangePtr> unanswered, const std::string& cause) {
  state_->connectionEnded(cause);
  reportShare();
  for (auto& x : unanswered) lost(c, x, cause);
  scheduleDispatch();
}

void OriginPool::closeIdle() {
  const auto now = Clock::now();
  std::vector<std::shared_ptr<PoolConnection>> idle;
  for (auto& o : open_)
    if (o.connection->active() == 0 && now - o.lastUsed >= settings_.idleTimeout) idle.push_back(o.connection);
  for (auto& c : idle) c->close("idle");
  if (!idle.empty()) scheduleDispatch();
}

std::size_t OriginPool::usableConnections() const {
  return static_cast<std::size_t>(
      std::count_if(open_.begin(), open_.end(), [](const Open& o) { return o.connection->usable(); }));
}

// Several events in a row lead to one dispatch. It is posted because events arrive from inside a
// connection's own code, nghttp2 callbacks among them, which starting and flushing another stream
// would re-enter.
void OriginPool::scheduleDispatch() {
  if (dispatchPosted_) return;
  dispatchPosted_ = true;
  asio::post(executor_, [this, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    dispatchPosted_ = false;
    dispatch();
  });
}

void OriginPool::dispatch() {
  // A connection that takes nothing new but still has streams stays listed until they end.
  std::erase_if(open_, [](const Open& o) { return !o.connection->usable() && o.connection->active() == 0; });
  while (!queue_.empty()) {
    PushExchangePtr x = queue_.front();
    if (x->finished) {
      queue_.pop_front();
      continue;
    }
    // The least busy: a connection left without streams while the origin
    // is busy is what a peer's idle timeout ends (GOAWAY), and the next
    // burst would open another. New ones are opened only for want of room.
    auto it = open_.end();
    for (auto o = open_.begin(); o != open_.end(); ++o) {
      if (o->connection->room() == 0 || o->connection.get() == x->lostOn) continue;
      if (it == open_.end() || o->connection->active() < it->connection->active()) it = o;
    }
    if (it == open_.end()) break;
    queue_.pop_front();
    it->lastUsed = Clock::now();
    auto c = it->connection;  // start may report back and change open_
    c->start(x);
  }
  std::size_t waiting = 0;
  for (const auto& x : queue_) waiting += !x->finished;
  const std::size_t perConnection = newConnectionStreams();
  const std::size_t most = learnedH1_ ? settings_.maxH1Connections : settings_.maxH2Connections;
  // Connections not yet settled will soon take their share.
  const auto settling = static_cast<std::size_t>(
      std::count_if(open_.begin(), open_.end(), [](const Open& o) { return o.connection->settling(); }));
  // Counts the room already on its way. With 250 waiting and 100 streams per connection, 250
  // exceeds 0, 100 and 200, so three are opened, and 300 ends the loop, unless `most` ends it
  // sooner.
  while (waiting > (connecting_ + settling) * perConnection && usableConnections() + connecting_ < most) {
    ++connecting_;
    connect();
  }
  reportShare();
}

// What a connection not yet settled is expected to carry; a learned value of 0 means nothing is
// known yet.
std::size_t OriginPool::newConnectionStreams() const {
  if (learnedH1_) return 1;
  const std::size_t learned = state_->learnedStreams();
  return std::min(learned ? learned : settings_.h2.defaultStreams, settings_.h2.maxStreams);
}

// The share is what this pool could have in flight at once: the limits of settled connections plus
// the expected limit of each one it may still add. With `most` at 4, one settled at 100 and 100
// learned, that is 100 + 3 * 100 = 400.
void OriginPool::reportShare() {
  std::size_t share = 0;
  std::size_t settled = 0;
  std::size_t opening = 0;
  for (const auto& o : open_) {
    const std::size_t limit = o.connection->usable() ? o.connection->streamLimit() : 0;
    if (limit == 0) continue;  // gone, going, or not yet told
    share += limit;
    ++settled;
    // The newest comes last: its peer's opening word is the latest.
    if (o.connection->multiplexed()) opening = o.connection->openingStreamLimit();
  }
  // Before the sum below, which reads the learned number through newConnectionStreams().
  if (opening != 0 && state_->learnedStreams() != opening) state_->learnStreams(opening);
  const std::size_t most = learnedH1_ ? settings_.maxH1Connections : settings_.maxH2Connections;
  share += (most > settled ? most - settled : 0) * newConnectionStreams();
  // Runs for every message: the shared state is touched only on a change.
  if (share == reportedShare_) return;
  reportedShare_ = share;
  state_->setShare(loop_, share);
}

void OriginPool::connect() {
  auto a = std::make_shared<Attempt>(executor_);
  auto alive = std::weak_ptr<bool>(alive_);
  auto run = [this, a, alive]() -> asio::awaitable<void> {
    auto fail = [&](std::string cause) -> Result<std::shared_ptr<PoolConnection>> {
      return std::unexpected(Error(std::move(cause)));
    };
    armConnectTimeout(a, settings_.connectTimeout);
    Result<std::shared_ptr<PoolConnection>> made = co_await [&]() -> asio::awaitable<Result<std::shared_ptr<PoolConnection>>> {
      error_code ec;
      auto endpoints = co_await a->resolver.async_resolve(origin_.host, origin_.port,
                                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("cannot resolve " + origin_.host + ": " + ec.message());
      // The timeout can strike when the lookup has already completed, too late to show in `ec`.
      // Going on would open a socket that no timer limits any more.
      if (a->timedOut) co_return fail("timed out");
      if (origin_.tls) {
        a->secure = std::make_unique<TLSStream>(executor_, *settings_.tls);
      } else {
        a->plain = std::make_unique<tcp::socket>(executor_);
      }
      std::string refused;
      const auto& allow = settings_.allowAddress;
      // Asked for each address just before it is tried, so the check applies to the address
      // connected to, whatever the name resolves to. Without an allowAddress function any address
      // will do.
      auto allowed = [&](const error_code&, const tcp::endpoint& e) {
        if (!allow || allow(e.data())) return true;
        if (refused.empty()) refused = e.address().to_string() + " port " + std::to_string(e.port());
        return false;
      };
      co_await asio::async_connect(a->socket(), endpoints, allowed, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        // not_found together with a refused address means that none passed the check; when one
        // passed and failed to connect, its own error is reported.
        if (!refused.empty() && ec == asio::error::not_found)
          co_return fail("connection to " + refused + " refused: address not allowed");
        co_return fail(ec.message());
      }
      a->socket().set_option(tcp::no_delay(true), ec);
      if (!origin_.tls) co_return startH1Connection(std::move(a->plain), nullptr, *this, settings_.userAgent,
                                                    settings_.maxAnswerBytes);
      // SNI takes names only.
      if (!isAddressLiteral(origin_.host) &&
          SSL_set_tlsext_host_name(a->secure->native_handle(), origin_.host.c_str()) != 1)
        co_return fail("cannot set the TLS server name");
      // Compares the certificate's names with the origin's host and has to be in place before the
      // handshake, during which it is called.
      a->secure->set_verify_callback(asio::ssl::host_name_verification(origin_.host));
      co_await a->secure->async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("TLS handshake failed: " + ec.message());
      // Without a protocol agreed through ALPN these stay null and 0, which compares unequal to
      // "h2" and leads to HTTP/1.1.
      const unsigned char* proto = nullptr;
      unsigned length = 0;
      SSL_get0_alpn_selected(a->secure->native_handle(), &proto, &length);
      if (std::string_view(reinterpret_cast<const char*>(proto), length) == "h2")
        co_return startH2Connection(std::move(a->secure), *this, settings_.userAgent, settings_.h2);
      co_return startH1Connection(nullptr, std::move(a->secure), *this, settings_.userAgent, settings_.maxAnswerBytes);
    }();
    a->timer.cancel();
    if (alive.expired()) co_return;
    connected(std::move(made), a->timedOut);
  };
  // co_spawn gets the lambda itself, not the result of calling it, and so keeps the captures alive
  // while the coroutine runs.
  asio::co_spawn(executor_, std::move(run), asio::detached);
}

void OriginPool::connected(Result<std::shared_ptr<PoolConnection>> made, bool timedOut) {
  --connecting_;
  if (made) {
    if (settings_.connectionsOpened) ++*settings_.connectionsOpened;
    state_->connectionOpened();
    // Set before dispatch(), which plans by it: the protocol of the latest connection decides the
    // limit on connections and the streams expected of a new one.
    learnedH1_ = !(*made)->multiplexed();
    open_.push_back({std::move(*made), Clock::now()});
    dispatch();
    return;
  }
  // Others may still carry the waiting messages.
  if (usableConnections() > 0 || connecting_ > 0) return;
  // Taken out of the queue before they are failed: a callback may submit new messages, which must
  // not share this failure. finish() passes over entries that had already ended.
  std::vector<PushExchangePtr> waiting(queue_.begin(), queue_.end());
  queue_.clear();
  for (const auto& x : waiting) {
    if (timedOut) {
      failWith(x, "connection timed out after " + std::to_string(settings_.connectTimeout.count()) + " ms",
               ErrorKind::timeout);
    } else {
      failWith(x, made.error().message());
    }
  }
}

}  // namespace sunup::push
