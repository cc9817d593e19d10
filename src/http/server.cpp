#include "http/server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "core/log.h"
#include "http/clean_path.h"
#include "http/connection_limits.h"
#include "http/content_sniffing.h"
#include "http/http_date.h"
#include "http/request_framing.h"
#include "http/request_target.h"
#include "http/task_pool.h"

namespace sunup::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// After a final answer the connection is shut for sending and what the client
// still sends is read and dropped for a while, so that closing with unread
// input does not reset the connection before the client has read the answer.
constexpr std::chrono::milliseconds maxDrainTime = std::chrono::seconds(3);
constexpr std::size_t maxDrainBytes = 4 << 20;
constexpr std::size_t readChunk = 64 << 10;
// A new head is not closed to make room before this much time has passed.
constexpr std::chrono::milliseconds kHeadGrace{500};

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Fills a Request straight from Beast's push parser, without Beast's own
// header container (which throws on values over 64 KiB).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& request, const ServerLimits& limits) : request_(request), maxField_(limits.maxFieldBytes) {
    header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits.maxHeaderBytes, UINT32_MAX)));
    body_limit(static_cast<std::uint64_t>(limits.maxBodyBytes));
    eager(true);
    request_.method.clear();
    request_.target.clear();
    request_.path.clear();
    request_.query.clear();
    request_.body.clear();
    request_.headers.clear();
  }

  int version = 11;
  bool hasHost = false;
  bool expectContinue = false;
  bool fieldTooLarge = false;
  int refusedStatus = 0;  // framing or Host refused by on_header_impl

  bool inChunkedBody() const { return is_header_done() && chunked() && !is_done(); }

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target, int v,
                       beast::error_code&) override {
    version = v;  // Beast takes only 10 and 11
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
  }

  void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    if (name.size() + value.size() > maxField_) {
      fieldTooLarge = true;
      ec = bhttp::error::header_limit;
      return;
    }
    std::string key(name.data(), name.size());
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    std::string_view v(value.data(), value.size());
    if (key == "host") {
      hostCount_++;
      hasHost = true;
    }
    if (key == "transfer-encoding") hasTransferEncoding_ = true;
    if (key == "expect" && equalsIgnoreCase(v, "100-continue")) expectContinue = true;
    auto [it, inserted] = request_.headers.try_emplace(std::move(key), v);
    if (!inserted) {
      // Repeated fields combine into one list, as HTTP allows.
      it->second += ", ";
      it->second += v;
    }
  }

  // Framing hook: what Beast lets through but a proxy in front might read
  // differently.
  void on_header_impl(beast::error_code& ec) override {
    if (hostCount_ > 1 || (hasHost && !isValidHostValue(request_.headers["host"]))) {
      refusedStatus = 400;
    } else if (hasTransferEncoding_) {
      switch (classifyTransferEncoding(request_.headers["transfer-encoding"])) {
        case TransferCoding::chunked: break;
        case TransferCoding::malformed: refusedStatus = 400; break;
        case TransferCoding::unsupported: refusedStatus = 501; break;
      }
    }
    if (refusedStatus != 0) ec = bhttp::error::bad_transfer_encoding;
  }

  void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
    if (length) request_.body.reserve(static_cast<std::size_t>(*length));
  }

  std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }

  void on_finish_impl(beast::error_code&) override {}

  Request& request_;
  std::size_t maxField_;
  int hostCount_ = 0;
  bool hasTransferEncoding_ = false;
};

class Session;

// One event loop with the connections it owns. The deadlines of its
// connections are checked by one periodic sweep, which is far cheaper than a
// timer operation per read and write.
struct Worker {
  Worker(const Handler& h, const ServerLimits& l, const BlockingTest& b, TaskPool* p, ConnectionBudget& c,
         const std::string& e)
      : handler(h), limits(l), blocking(b), pool(p), budget(c), everyAnswer(e) {}

  void link(Session* s);
  void unlink(Session* s);
  void startSweeps();
  // Connection-limit hook: closes the connection that has waited longest on
  // its client (idle, or still sending a head); false when none is.
  bool evictOldest();
  // Orderly-stop hooks, on this loop: no keep-alive from now on, idle
  // connections closed, every other one given until `until`; the loop ends
  // once its last connection has.
  void beginShutdown(Clock::time_point until);
  void endIfDone();

  const Handler& handler;
  const ServerLimits& limits;
  const BlockingTest& blocking;
  TaskPool* pool;  // null: every request is handled on this loop
  ConnectionBudget& budget;
  bool stopping = false;
  const std::string& everyAnswer;  // header lines, each ending in CRLF
  Session* sessions = nullptr;  // declared before the loop: sessions unlink while it is destroyed
  asio::io_context ioc{1};
  asio::steady_timer sweeper{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> keepRunning;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Worker& worker, tcp::socket socket)
      : worker_(worker),
        limits_(worker.limits),
        socket_(std::move(socket)),
        buffer_(limits_.maxHeaderBytes + limits_.maxBodyBytes + readChunk) {}

  ~Session() {
    worker_.unlink(this);
    worker_.budget.closed();
  }

  void start() {
    worker_.link(this);
    beast::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    head_.reserve(512);
    beginRequest();
    startReading();
    readMore();
  }

  // Called by the sweep: drops the connection once its current step is late.
  void expireIfDue(Clock::time_point now) {
    if (phase_ != Phase::closed && deadline_ <= now) close();
  }

  // Since when the connection has waited on its client without a request to
  // answer: idle between requests, or reading a head of which nothing or
  // only part has come for a while (a newcomer gets time to send its head).
  // Nothing while a request is being answered.
  std::optional<Clock::time_point> waitingSince(Clock::time_point now) const {
    if (phase_ == Phase::idle) return waitingSince_;
    if (phase_ == Phase::reading && !parser_->is_header_done() && now - waitingSince_ >= kHeadGrace)
      return waitingSince_;
    return std::nullopt;
  }

  void closeIfIdle() {
    if (phase_ == Phase::idle || (phase_ == Phase::reading && buffer_.size() == 0 && !parser_->got_some())) close();
  }

  void limitDeadline(Clock::time_point until) { deadline_ = std::min(deadline_, until); }

  void close() {
    phase_ = Phase::closed;
    beast::error_code ec;
    socket_.close(ec);
  }

  Session* prev = nullptr;
  Session* next = nullptr;

 private:
  enum class Phase { idle, reading, handling, writing, draining, closed };

  void startReading() {
    phase_ = Phase::reading;
    waitingSince_ = Clock::now();
    deadline_ = waitingSince_ + limitWhenCrowded(limits_.headerTimeout, worker_.budget.crowded());
  }

  void beginRequest() {
    parser_.emplace(request_, limits_);
    continueSent_ = false;
  }

  void readMore() {
    std::size_t room = buffer_.capacity() - buffer_.size();
    std::size_t want = room >= 1024 ? std::min(room, readChunk) : 4096;
    want = std::min(want, buffer_.max_size() - buffer_.size());
    if (want == 0) {
      // Unreachable while the buffer holds more than the parser's limits.
      respondError(431);
      return;
    }
    socket_.async_read_some(buffer_.prepare(want), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->onRead(ec, n);
    });
  }

  void onRead(beast::error_code ec, std::size_t n) {
    if (ec) {
      close();  // end of input, reset, or closed by the sweep
      return;
    }
    buffer_.commit(n);
    if (phase_ == Phase::draining) {
      buffer_.consume(buffer_.size());
      drained_ += n;
      if (drained_ > maxDrainBytes) {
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
      if (mustWaitBeforeParsing(parser_->inChunkedBody(), buffer_.size())) {  // framing hook
        ec = bhttp::error::need_more;
      } else {
        try {
          used = parser_->put(buffer_.data(), ec);
        } catch (const std::length_error&) {
          respondError(431);
          return;
        }
        buffer_.consume(used);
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
    keepAlive_ = parser_->keep_alive() && !worker_.stopping;  // orderly-stop hook
    isHead_ = request_.method == "HEAD";
    if (auto own = answerItself()) {
      response_ = std::move(*own);
      write();
      return;
    }
    if (worker_.pool && worker_.blocking(request_)) {
      handOff();
      return;
    }
    finish(handle(worker_.handler, request_));
  }

  // The answers the server gives without asking the handler.
  std::optional<Response> answerItself() {
    if (version_ >= 11 && !parser_->hasHost) {
      keepAlive_ = false;
      return Response(400);
    }
    if (request_.target == "*") {
      if (request_.method == "OPTIONS") return Response(200);
      keepAlive_ = false;
      return Response(400);
    }
    if (!decodeRequestTarget(request_.target, request_.path, request_.query)) {
      keepAlive_ = false;
      return Response(400);
    }
    if (!isCanonicalRequestPath(request_.path)) {
      Response r(301);
      std::string location = escapePath(canonicalRequestPath(request_.path));
      if (!request_.query.empty()) {
        location += '?';
        location += request_.query;
      }
      r.headers.emplace_back("Location", std::move(location));
      return r;
    }
    return std::nullopt;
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
    deadline_ = Clock::now() + limits_.writeTimeout;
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

  void respondError(int status) {
    version_ = parser_ ? parser_->version : 11;
    keepAlive_ = false;
    isHead_ = false;
    response_ = Response(status);
    write();
  }

  static bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

  void appendNumber(std::uint64_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    head_.append(digits, end);
  }

  void buildHead() {
    int status = response_.status;
    if (status < 100 || status > 999) {
      log::error("http handler gave an invalid status",
                 {{"path", request_.path}, {"error", "status " + std::to_string(status)}});
      response_ = Response(500);
      status = 500;
    }
    head_.clear();
    head_ += version_ >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    appendNumber(static_cast<std::uint64_t>(status));
    head_ += ' ';
    if (bhttp::int_to_status(static_cast<unsigned>(status)) != bhttp::status::unknown) {
      auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
      head_.append(reason.data(), reason.size());
    }
    head_ += "\r\nDate: ";
    head_ += currentHTTPDate();
    head_ += "\r\n";
    std::string_view body = response_.body();
    if (bodyAllowed(status)) {
      if (response_.contentType) {
        head_ += "Content-Type: ";
        head_ += *response_.contentType;
        head_ += "\r\n";
      } else if (!body.empty()) {
        head_ += "Content-Type: ";
        head_ += detectContentType(body);
        head_ += "\r\n";
      }
      head_ += "Content-Length: ";
      appendNumber(body.size());
      head_ += "\r\n";
    }
    for (const auto& [name, value] : response_.headers) {
      head_ += name;
      head_ += ": ";
      head_ += value;
      head_ += "\r\n";
    }
    head_ += worker_.everyAnswer;
    if (!keepAlive_ && version_ >= 11) head_ += "Connection: close\r\n";
    if (keepAlive_ && version_ < 11) head_ += "Connection: keep-alive\r\n";
    head_ += "\r\n";
  }

  void write() {
    phase_ = Phase::writing;
    deadline_ = Clock::now() + limits_.writeTimeout;
    buildHead();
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
    if (buffer_.capacity() > 2 * readChunk) buffer_.shrink_to_fit();
    phase_ = Phase::idle;
    waitingSince_ = Clock::now();
    deadline_ = waitingSince_ + limitWhenCrowded(limits_.idleTimeout, worker_.budget.crowded());
    readMore();
    // Connection-limit hook: a newcomer may be waiting for a slot, and now
    // there is an idle connection to give it (the one idle longest).
    if (worker_.budget.full()) worker_.evictOldest();
  }

  void drain() {
    phase_ = Phase::draining;
    deadline_ = Clock::now() + std::min<std::chrono::milliseconds>(maxDrainTime, limits_.headerTimeout);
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
  beast::flat_buffer buffer_;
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
  std::size_t drained_ = 0;
};

void Worker::link(Session* s) {
  s->next = sessions;
  if (sessions) sessions->prev = s;
  sessions = s;
}

void Worker::unlink(Session* s) {
  if (s->prev) s->prev->next = s->next;
  else if (sessions == s) sessions = s->next;
  else return;  // never linked
  if (s->next) s->next->prev = s->prev;
  s->prev = s->next = nullptr;
  if (stopping) endIfDone();
}

bool Worker::evictOldest() {
  Session* oldest = nullptr;
  Clock::time_point oldestSince = Clock::time_point::max();
  auto now = Clock::now();
  for (Session* s = sessions; s; s = s->next) {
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
  for (Session* s = sessions; s; s = s->next) {
    s->closeIfIdle();
    s->limitDeadline(until);
  }
  endIfDone();
}

void Worker::endIfDone() {
  if (sessions) return;
  sweeper.cancel();
  keepRunning.reset();
}

void Worker::startSweeps() {
  auto smallest = std::min({limits.headerTimeout, limits.idleTimeout, limits.writeTimeout});
  auto interval = std::clamp<std::chrono::milliseconds>(smallest / 4, std::chrono::milliseconds(50),
                                                        std::chrono::seconds(1));
  sweeper.expires_after(interval);
  sweeper.async_wait([this](beast::error_code ec) {
    if (ec || (stopping && !sessions)) return;
    auto now = Clock::now();
    // Closing a socket runs no handler here, so the list stays as it is.
    for (Session* s = sessions; s; s = s->next) s->expireIfDue(now);
    startSweeps();
  });
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = char(s[0] - 'A' + 'a');
  return s;
}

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

}  // namespace

struct Server::Impl {
  Impl(Handler h, int threads, ServerLimits l, BlockingPool b, const HeaderList& headers)
      : handler(std::move(h)),
        limits(l),
        blocking(std::move(b.test)),
        budget(l.maxConnections ? l.maxConnections : connectionCapFor(openFileLimit())) {
    for (const auto& [name, value] : headers) everyAnswer += name + ": " + value + "\r\n";
    if (blocking) pool = std::make_unique<TaskPool>(b.threads, b.maxQueued);
    int n = std::max(threads, 1);
    for (int i = 0; i < n; ++i)
      workers.push_back(std::make_unique<Worker>(handler, limits, blocking, pool.get(), budget, everyAnswer));
  }

  Result<void> listen(std::string_view address, std::int64_t port);
  void accept();
  void acceptLater();
  void acceptWhenRoom();
  void askForRoom();
  void shutdown(std::chrono::milliseconds grace);

  Handler handler;
  ServerLimits limits;
  BlockingTest blocking;
  ConnectionBudget budget;  // before the workers: their sessions report to it
  std::string everyAnswer;
  std::vector<std::unique_ptr<Worker>> workers;  // first: the sockets below live in workers[0]
  // After the workers, so it is stopped while the loops its tasks post to and
  // the sessions its queue holds still exist.
  std::unique_ptr<TaskPool> pool;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptRetry;
  std::chrono::milliseconds acceptBackoff{0};
  bool acceptFailing = false;  // warned once for the current run of failures
  bool stopping = false;      // acceptor state: only on workers[0]'s loop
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

  asio::io_context& ioc = workers[0]->ioc;
  tcp::acceptor a(ioc);
  beast::error_code ec;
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
    if (ec) return fail("listen tcp " + shown + ": " + lowerFirst(ec.message()));
    endpoint = tcp::endpoint(ip, portNumber);
    a.open(endpoint.protocol(), ec);
  }
  if (ec) return fail("listen tcp " + shown + ": socket: " + lowerFirst(ec.message()));
  if (dualStack) {
    a.set_option(asio::ip::v6_only(false), ec);
    if (ec) return fail("listen tcp " + shown + ": setsockopt: " + lowerFirst(ec.message()));
  }
  a.set_option(tcp::acceptor::reuse_address(true), ec);
  if (ec) return fail("listen tcp " + shown + ": setsockopt: " + lowerFirst(ec.message()));
  a.bind(endpoint, ec);
  if (ec) return fail("listen tcp " + shown + ": bind: " + lowerFirst(ec.message()));
  a.listen(tcp::socket::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + shown + ": listen: " + lowerFirst(ec.message()));
  boundPort = a.local_endpoint().port();
  acceptor.emplace(std::move(a));
  acceptRetry.emplace(ioc);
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
  acceptor->async_accept(target.ioc, [this, &target](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (ec) {
      // Out of descriptors despite the cap (the reserve ran out): make room
      // and wait instead of spinning, and say so once, not per attempt.
      if (!acceptFailing) log::warn("http accept failed", {{"error", lowerFirst(ec.message())}});
      acceptFailing = true;
      askForRoom();
      acceptLater();
      return;
    }
    acceptFailing = false;
    acceptBackoff = std::chrono::milliseconds(0);
    budget.opened();
    bool crowded = budget.crowded();
    asio::post(target.ioc, [&target, crowded, s = std::move(socket)]() mutable {
      // Keeps a slot free for the next newcomer; never the newcomer itself.
      if (crowded) target.evictOldest();
      std::make_shared<Session>(target, std::move(s))->start();
    });
    accept();
  });
}

// Connection-limit hook: every loop closes its longest-waiting connection,
// and accepting resumes when any connection has gone; if none can be closed,
// that is when one ends by itself.
void Server::Impl::acceptWhenRoom() {
  askForRoom();
  asio::io_context& ioc = workers[0]->ioc;
  budget.whenRoom([this, &ioc] { asio::post(ioc, [this] { accept(); }); });
}

void Server::Impl::askForRoom() {
  for (auto& w : workers) asio::post(w->ioc, [&w = *w] { w.evictOldest(); });
}

void Server::Impl::shutdown(std::chrono::milliseconds grace) {
  auto until = Clock::now() + grace;
  asio::post(workers[0]->ioc, [this, until] {
    if (stopping) return;
    stopping = true;
    beast::error_code ec;
    if (acceptor) acceptor->close(ec);
    if (acceptRetry) acceptRetry->cancel();
    for (auto& w : workers) asio::post(w->ioc, [&w = *w, until] { w.beginShutdown(until); });
  });
}

void Server::Impl::acceptLater() {
  acceptBackoff = std::clamp<std::chrono::milliseconds>(acceptBackoff * 2, std::chrono::milliseconds(5),
                                                        std::chrono::seconds(1));
  acceptRetry->expires_after(acceptBackoff);
  acceptRetry->async_wait([this](beast::error_code ec) {
    if (!ec) accept();
  });
}

Server::Server(Handler handler, int threads, ServerLimits limits, BlockingPool blocking, const HeaderList& everyAnswer)
    : impl_(std::make_unique<Impl>(std::move(handler), threads, limits, std::move(blocking), everyAnswer)) {}

Server::~Server() { stop(); }

Result<void> Server::listen(std::int64_t port) { return impl_->listen("", port); }

Result<void> Server::listen(std::string_view address, std::int64_t port) {
  if (address.empty()) return fail("listen tcp: missing address");
  return impl_->listen(address, port);
}

std::uint16_t Server::port() const { return impl_->boundPort; }

void Server::run() {
  std::vector<std::thread> threads;
  auto serve = [](Worker& w) {
    w.keepRunning.emplace(w.ioc.get_executor());
    w.startSweeps();
    runLoop(w.ioc);
  };
  if (impl_->pool) impl_->pool->start();
  for (std::size_t i = 1; i < impl_->workers.size(); ++i) {
    threads.emplace_back([&serve, &w = *impl_->workers[i]] { serve(w); });
  }
  serve(*impl_->workers[0]);
  for (auto& t : threads) t.join();
  // With the loops ended no session can be touched by two threads any more.
  if (impl_->pool) impl_->pool->stop();
}

void Server::shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }

void Server::stop() {
  for (auto& w : impl_->workers) w->ioc.stop();
}

}  // namespace sunup::http
