// One file for the session and its event loop's bookkeeping (sweeps,
// eviction near the connection cap, the head budget, the orderly stop), over
// 400 lines: the loop reads each session's phase, deadlines and head memory,
// which stay private to this file rather than becoming an interface of their
// own.

// Beast's parser is compiled here too, inlined into the read path: the same
// false GCC 12 report under the sanitizers as in request_parser.cpp.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "http/server/worker.h"

#include <algorithm>
#include <array>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "core/log.h"
#include "http/server/http_date.h"
#include "http/server/own_answers.h"
#include "http/server/page_allocator.h"
#include "http/server/request_framing.h"
#include "http/server/request_parser.h"
#include "http/server/response_head.h"

namespace sunup::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// After a final answer the connection is shut for sending and what the client
// still sends is read and dropped for a while, so that closing with unread
// input does not reset the connection before the client has read the answer.
constexpr std::chrono::milliseconds kMaxDrainTime = std::chrono::seconds(3);
constexpr std::size_t kMaxDrainBytes = 4 << 20;
constexpr std::size_t kReadChunk = 64 << 10;
// What a connection's first read prepares; a buffer of this size is the
// connection cap's to bound, not the head budget's.
constexpr std::size_t kStartBuffer = 4096;

void runLoop(asio::io_context& ioc) {
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      // One connection's failure must not end the service.
      log::error("http server loop failed", {{"error", std::string_view(e.what())}});
    }
  }
}


// The parser clears every other field of a request; this one stays for the
// connection.
std::string peerAddress(const tcp::socket& socket) {
  beast::error_code ec;
  auto address = socket.remote_endpoint(ec).address();
  if (ec) return {};
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

}  // namespace

// One connection, kept alive by the handlers it has in flight: read a
// request, answer it, and read the next or close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Worker& worker, tcp::socket socket)
      : worker_(worker),
        limits_(worker.limits),
        socket_(std::move(socket)),
        buffer_(limits_.maxHeaderBytes + limits_.maxBodyBytes + kReadChunk) {}

  ~Session() {
    holdForHead(0);
    worker_.unlink(this);
    worker_.budget.closed();
  }

  void start() {
    worker_.link(this);
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    head_.reserve(512);
    request_.peer = peerAddress(socket_);
    beginRequest();
    startReading();
    readMore();
    // Taken from the backlog while the server stops.
    if (worker_.stopping) stopIfIdle();
  }

  // Called by the sweep: drops the connection once its current step is late.
  void expireIfDue(Clock::time_point now) {
    if (phase_ != Phase::closed && deadline_ <= now) close();
  }

  // Since when the connection has waited on its client without a request to
  // answer, once that is at least the eviction grace: idle between requests,
  // or reading a head of which nothing or only part has come. Nothing while a
  // request is being answered.
  std::optional<Clock::time_point> waitingSince(Clock::time_point now) const {
    bool waiting = phase_ == Phase::idle || (phase_ == Phase::reading && !parser_->is_header_done());
    if (waiting && now - waitingSince_ >= limits_.evictionGrace) return waitingSince_;
    return std::nullopt;
  }

  // For the orderly stop. Closing at once would reset a connection whose
  // next request is already in the socket, so the pending read is cancelled
  // instead and onRead decides, after any read that had completed first.
  void stopIfIdle() {
    if (phase_ == Phase::idle || (phase_ == Phase::reading && buffer_.size() == 0 && !parser_->got_some())) {
      stopAsked_ = true;
      beast::error_code ec;
      socket_.cancel(ec);
    }
  }

  void limitDeadline(Clock::time_point until) { deadline_ = std::min(deadline_, until); }

  void close() {
    holdForHead(0);
    phase_ = Phase::closed;
    beast::error_code ec;
    socket_.close(ec);
  }

  // Bytes of an unfinished head held against the loop's budget: the read
  // buffer, once it has outgrown the one every connection starts with.
  std::size_t headCharge() const { return headCharge_; }
  void holdForHead(std::size_t bytes) {
    worker_.headBytes_ = worker_.headBytes_ - headCharge_ + bytes;
    headCharge_ = bytes;
  }

  // Closed to make room for another head: its read is cancelled, and onRead frees
  // the buffer and answers 431.
  void evictHead() {
    holdForHead(0);
    headEvicted_ = true;
    beast::error_code ec;
    socket_.cancel(ec);
  }

  Session* prev = nullptr;
  Session* next = nullptr;

 private:
  enum class Phase { idle, reading, handling, writing, draining, closed };

  void startReading() {
    phase_ = Phase::reading;
    waitingSince_ = Clock::now();
    setDeadline(waitingSince_ + limitWhenCrowded(limits_.headerTimeout, worker_.budget.crowded()));
  }

  // Once the server stops, nothing outlives its grace.
  void setDeadline(Clock::time_point t) { deadline_ = worker_.stopping ? std::min(t, worker_.stopUntil()) : t; }

  void beginRequest() {
    parser_.emplace(request_, limits_.maxHeaderBytes, limits_.maxFieldBytes, limits_.maxBodyBytes);
    continueSent_ = false;
  }

  void readMore() {
    std::size_t room = buffer_.capacity() - buffer_.size();
    std::size_t want = room >= 1024 ? std::min(room, kReadChunk) : kStartBuffer;
    want = std::min(want, buffer_.max_size() - buffer_.size());
    if (want == 0) {
      // Unreachable while the buffer holds more than the parser's limits.
      respondError(431);
      return;
    }
    if (phase_ == Phase::reading && !parser_->is_header_done() && !worker_.roomForHead(*this, capacityAfter(want))) {
      respondError(431);
      return;
    }
    socket_.async_read_some(buffer_.prepare(want), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->onRead(ec, n);
    });
  }

  // What the buffer will hold once `want` more bytes are prepared (Beast
  // doubles a buffer that has to grow).
  std::size_t capacityAfter(std::size_t want) const {
    std::size_t size = buffer_.size();
    if (want <= buffer_.capacity() - size) return buffer_.capacity();
    return std::min(buffer_.max_size(), std::max(2 * size, size + want));
  }

  void freeBuffer() {
    buffer_.clear();
    buffer_.shrink_to_fit();
    holdForHead(0);
  }

  void onRead(beast::error_code ec, std::size_t n) {
    if (std::exchange(headEvicted_, false) && phase_ != Phase::closed) {
      if (ec && ec != asio::error::operation_aborted) {
        close();
        return;
      }
      respondError(431);
      return;
    }
    if (std::exchange(stopAsked_, false) && ec == asio::error::operation_aborted && phase_ != Phase::closed) {
      endUnlessRequestWaiting();
      return;
    }
    if (ec) {
      close();  // end of input, reset, or closed by the sweep
      return;
    }
    buffer_.commit(n);
    if (phase_ == Phase::draining) {
      buffer_.consume(buffer_.size());
      drained_ += n;
      if (drained_ > kMaxDrainBytes) {
        close();
        return;
      }
      readMore();
      return;
    }
    if (phase_ == Phase::idle) startReading();
    parse();
  }

  void parse() {
    for (;;) {
      beast::error_code ec;
      std::size_t used = 0;
      if (mustWaitBeforeParsing(parser_->inChunkedBody(), buffer_.size())) {
        ec = bhttp::error::need_more;
      } else {
        try {
          used = parser_->put(buffer_.data(), ec);
        } catch (const std::length_error&) {
          respondError(431);
          return;
        }
        buffer_.consume(used);
        if (headCharge_ > 0 && parser_->is_header_done()) {
          // The head is in the request now; the buffer need only hold the body.
          if (buffer_.capacity() > 2 * kReadChunk) buffer_.shrink_to_fit();
          holdForHead(0);
        }
      }
      if (ec == bhttp::error::need_more || (!ec && !parser_->is_done() && (used == 0 || buffer_.size() == 0))) {
        if (parser_->is_header_done() && parser_->expectContinue && !continueSent_ && parser_->version >= 11) {
          sendContinue();
          return;
        }
        readMore();
        return;
      }
      if (ec) {
        respondError(statusForParseError(ec));
        return;
      }
      if (parser_->is_done()) {
        serve();
        return;
      }
    }
  }

  int statusForParseError(beast::error_code ec) const {
    if (parser_->refusedStatus != 0) return parser_->refusedStatus;
    if (ec == bhttp::error::header_limit || parser_->fieldTooLarge) return 431;
    if (ec == bhttp::error::body_limit) return 413;
    return 400;
  }

  void sendContinue() {
    static constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
    continueSent_ = true;
    asio::async_write(socket_, asio::buffer(interim.data(), interim.size()),
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->close();
                          return;
                        }
                        self->readMore();
                      });
  }

  void serve() {
    version_ = parser_->version;
    keepAlive_ = parser_->keep_alive() && !worker_.stopping;
    isHead_ = request_.method == "HEAD";
    if (auto own = answerItself(request_, version_, parser_->hasHost)) {
      if (!own->keepAlive) keepAlive_ = false;
      response_ = std::move(own->response);
      write();
      return;
    }
    if (worker_.pool && worker_.blocking(request_)) {
      handOff();
      return;
    }
    finish(handle(worker_.handler, request_));
  }

  struct Handled {
    Response response;
    bool failed = false;
  };

  // Touches nothing of the session but the request, so it may run on a pool
  // thread.
  static Handled handle(const Handler& handler, const Request& request) {
    try {
      return {handler(request), false};
    } catch (const std::exception& e) {
      log::error("http handler failed", {{"path", request.path}, {"error", std::string_view(e.what())}});
      return {Response(500), true};
    }
  }

  void finish(Handled handled) {
    if (handled.failed) keepAlive_ = false;
    response_ = std::move(handled.response);
    write();
  }

  // Runs the handler on the blocking pool; the answer comes back to this
  // session's loop, which also drops the last reference to the session, so
  // the worker's session list is only ever touched by its own loop.
  void handOff() {
    phase_ = Phase::handling;
    setDeadline(Clock::now() + limits_.writeTimeout);
    asio::io_context& ioc = worker_.ioc;
    bool queued = worker_.pool->tryPost([self = shared_from_this(), &ioc]() mutable {
      Handled handled = handle(self->worker_.handler, self->request_);
      asio::post(ioc, [self = std::move(self), handled = std::move(handled)]() mutable {
        self->finish(std::move(handled));
      });
    });
    if (!queued) {
      response_ = Response(503);
      write();
    }
  }

  // No read is pending here: the buffer can go, and with it what a refused
  // head held.
  void respondError(int status) {
    freeBuffer();
    version_ = parser_ ? parser_->version : 11;
    keepAlive_ = false;
    isHead_ = false;
    response_ = Response(status);
    write();
  }

  // A status no HTTP line can carry is the handler's fault: 500 instead.
  void checkStatus() {
    int status = response_.status;
    if (status >= 100 && status <= 999) return;
    log::error("http handler gave an invalid status",
               {{"path", request_.path}, {"error", "status " + std::to_string(status)}});
    response_ = Response(500);
  }

  void write() {
    phase_ = Phase::writing;
    setDeadline(Clock::now() + limits_.writeTimeout);
    // The stop may have come while the handler ran.
    if (worker_.stopping) keepAlive_ = false;
    checkStatus();
    if (worker_.metrics) worker_.metrics->httpAnswered(response_.status);
    writeResponseHead(head_, response_, version_, keepAlive_, currentHTTPDate(), worker_.everyAnswer);
    std::string_view body = response_.body();
    if (isHead_ || !bodyAllowed(response_.status)) body = {};
    std::array<asio::const_buffer, 2> buffers{asio::buffer(head_.data(), head_.size()),
                                              asio::buffer(body.data(), body.size())};
    asio::async_write(socket_, buffers, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->onWritten(ec);
    });
  }

  void onWritten(beast::error_code ec) {
    if (ec) {
      close();
      return;
    }
    response_ = Response();
    if (!keepAlive_) {
      drain();
      return;
    }
    beginRequest();
    if (buffer_.size() > 0) {
      startReading();  // a pipelined request is already here
      parse();
      return;
    }
    // Between requests a connection holds no more than it started with.
    if (buffer_.capacity() > kStartBuffer) buffer_.shrink_to_fit();
    phase_ = Phase::idle;
    waitingSince_ = Clock::now();
    setDeadline(waitingSince_ + limitWhenCrowded(limits_.idleTimeout, worker_.budget.crowded()));
    if (worker_.stopping) {
      // This answer went out before the stop, announcing keep-alive.
      endUnlessRequestWaiting();
      return;
    }
    readMore();
    // A newcomer may be waiting for a slot, and now there is an idle
    // connection to give it (the one idle longest).
    if (worker_.budget.full()) worker_.evictOldest();
  }

  // A request already in the socket came before the stop and is answered
  // (with "Connection: close", as the server is stopping); otherwise the
  // connection ends with a FIN, never a reset.
  void endUnlessRequestWaiting() {
    beast::error_code ec;
    if (socket_.available(ec) > 0 && !ec) {
      readMore();
      return;
    }
    drain();
  }

  void drain() {
    phase_ = Phase::draining;
    setDeadline(Clock::now() + std::min<std::chrono::milliseconds>(kMaxDrainTime, limits_.headerTimeout));
    beast::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) {
      close();
      return;
    }
    buffer_.consume(buffer_.size());
    readMore();
  }

  Worker& worker_;
  const ServerLimits& limits_;
  tcp::socket socket_;
  beast::basic_flat_buffer<PageAllocator<char>> buffer_;
  std::optional<RequestParser> parser_;
  Request request_;
  Response response_;
  std::string head_;
  Phase phase_ = Phase::reading;
  Clock::time_point deadline_;
  Clock::time_point waitingSince_;
  int version_ = 11;
  bool keepAlive_ = false;
  bool isHead_ = false;
  bool continueSent_ = false;
  bool stopAsked_ = false;    // the pending read was cancelled by stopIfIdle
  bool headEvicted_ = false;  // the pending read was cancelled by evictHead
  std::size_t headCharge_ = 0;
  std::size_t drained_ = 0;
};

void Worker::link(Session* s) {
  if (metrics) metrics->connectionOpened();
  // The sweeps end with the last connection; one taken from the backlog
  // after that still needs its deadlines kept.
  if (stopping && !sessions_) startSweeps();
  s->next = sessions_;
  if (sessions_) sessions_->prev = s;
  sessions_ = s;
}

void Worker::unlink(Session* s) {
  if (s->prev) s->prev->next = s->next;
  else if (sessions_ == s) sessions_ = s->next;
  else return;  // never linked
  if (metrics) metrics->connectionClosed();
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  if (stopping) endIfDone();
}

bool Worker::roomForHead(Session& asking, std::size_t capacity) {
  std::size_t want = capacity > kStartBuffer ? capacity : 0;
  // Closes the largest unfinished heads first: one slow client with a huge
  // head must not cost the many with ordinary ones.
  while (headBytes_ - asking.headCharge() + want > headBudget) {
    Session* largest = nullptr;
    for (Session* s = sessions_; s; s = s->next) {
      if (s != &asking && (!largest || s->headCharge() > largest->headCharge())) largest = s;
    }
    if (!largest || largest->headCharge() <= want) return false;
    largest->evictHead();
  }
  asking.holdForHead(want);
  return true;
}

bool Worker::evictOldest() {
  Session* oldest = nullptr;
  Clock::time_point oldestSince = Clock::time_point::max();
  auto now = Clock::now();
  for (Session* s = sessions_; s; s = s->next) {
    if (auto since = s->waitingSince(now); since && *since < oldestSince) {
      oldest = s;
      oldestSince = *since;
    }
  }
  if (!oldest) return false;
  oldest->close();
  return true;
}

void Worker::beginShutdown(Clock::time_point until) {
  stopping = true;
  stopUntil_ = until;
  for (Session* s = sessions_; s; s = s->next) {
    s->stopIfIdle();
    s->limitDeadline(until);
  }
  endIfDone();
}

void Worker::endIfDone() {
  if (sessions_) return;
  sweeper_.cancel();
  keepRunning_.reset();
}

void Worker::startSweeps() {
  auto smallest = std::min({limits.headerTimeout, limits.idleTimeout, limits.writeTimeout});
  auto interval = std::clamp<std::chrono::milliseconds>(smallest / 4, std::chrono::milliseconds(50),
                                                        std::chrono::seconds(1));
  sweeper_.expires_after(interval);
  sweeper_.async_wait([this](beast::error_code ec) {
    if (ec || (stopping && !sessions_)) return;
    auto now = Clock::now();
    // Closing a socket runs no handler here, so the list stays as it is.
    for (Session* s = sessions_; s; s = s->next) s->expireIfDue(now);
    startSweeps();
  });
}

void Worker::serve(tcp::socket socket) { std::make_shared<Session>(*this, std::move(socket))->start(); }

void Worker::run() {
  keepRunning_.emplace(ioc.get_executor());
  startSweeps();
  runLoop(ioc);
}

}  // namespace sunup::http
