// Beast's response parser is compiled here: with assertions on, GCC 12 under
// the sanitizers sees its empty optional content length as maybe
// uninitialised, a false report (it comes after the last line, so for the file).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "push/transport/h1_connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace sunup::push {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using TLSStream = asio::ssl::stream<tcp::socket>;

// Well below the field size at which Beast throws instead of failing.
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;

// What exchange() hands back to run(). With `ec` unset there is a whole answer; with it set,
// `answered` decides whether the message fails at once or is given back to be sent again.
// `keepAlive` and `response` are filled from the final answer only.
struct Outcome {
  error_code ec;
  bool answered = false;  // some of the answer arrived
  bool keepAlive = false;
  PushResponse response;
};

// Writes one request and reads up to its final answer, on a plain or a TLS stream alike. Errors
// land in `ec` instead of being thrown, so run() can tell them apart. `buffer` has to outlive the
// call: a read may take in more bytes than the message at hand, and the next read must find them.
template <class Stream>
asio::awaitable<Outcome> exchange(Stream& stream, boost::beast::flat_buffer& buffer,
                                  http::request<http::string_body>& request, std::size_t maxBodyBytes) {
  Outcome x;
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, x.ec));
  if (x.ec) co_return x;
  for (;;) {
    // A Beast parser takes one message, so each answer, interim ones included, needs a new parser
    // with its limits set again.
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxBodyBytes);
    parser.header_limit(kMaxHeaderBytes);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, x.ec));
    // Kept over the turns: a 100 Continue followed by a dropped connection still counts as
    // answered, although the second parser got nothing.
    x.answered = x.answered || parser.got_some();
    if (x.ec) co_return x;
    const auto& res = parser.get();
    // An interim answer ("100 Continue") comes before the real one.
    if (res.result_int() / 100 == 1 && res.result_int() != 101) continue;
    x.keepAlive = res.keep_alive();
    x.response.status = res.result_int();
    // The peer may leave the reason out; the standard text then stands in. An empty reason with
    // 201 gives "201 Created", while a code Beast does not know, such as 299, gives just "299".
    const auto reason = res.reason().empty() ? http::obsolete_reason(res.result()) : res.reason();
    x.response.statusText = std::to_string(res.result_int());
    if (!reason.empty() && reason != "<unknown-status>") {
      x.response.statusText += ' ';
      x.response.statusText += reason;
    }
    if (auto it = res.find(http::field::retry_after); it != res.end())
      x.response.retryAfter = std::string(it->value());
    co_return x;
  }
}

class H1Connection final : public PoolConnection {
 public:
  H1Connection(std::unique_ptr<tcp::socket> plain, std::unique_ptr<TLSStream> secure, ConnectionEvents& events,
               std::string userAgent, std::size_t maxAnswerBytes)
      : plain_(std::move(plain)), secure_(std::move(secure)), events_(events), userAgent_(std::move(userAgent)),
        maxAnswerBytes_(maxAnswerBytes) {}

  std::size_t room() const override { return usable() && !current_ ? 1 : 0; }
  std::size_t active() const override { return current_ ? 1 : 0; }
  std::size_t streamLimit() const override { return 1; }
  bool multiplexed() const override { return false; }
  bool usable() const override { return !dead_; }

  // Needs room() to be 1, as there is a single current_. The coroutine holds both the connection
  // and the exchange by shared pointer, so neither goes away under it.
  void start(const PushExchangePtr& x) override {
    current_ = x;
    x->connection = this;
    asio::co_spawn(socket().get_executor(), run(std::static_pointer_cast<H1Connection>(shared_from_this()), x),
                   asio::detached);
  }

  // HTTP/1.1 cannot cancel a single request, so giving up the exchange costs the connection.
  // Emptying current_ first makes run() leave x alone when it wakes; die() reports no unanswered
  // message, since the caller ends x itself.
  void abandon(PushExchange& x) override {
    if (current_.get() != &x) return;
    current_.reset();
    die("abandoned", {});
  }

  void close(const std::string& cause) override {
    std::vector<PushExchangePtr> unanswered;
    if (current_) unanswered.push_back(std::move(current_));
    current_.reset();
    die(cause, std::move(unanswered));
  }

 private:
  tcp::socket& socket() { return secure_ ? secure_->next_layer() : *plain_; }

  static asio::awaitable<void> run(std::shared_ptr<H1Connection> self, PushExchangePtr x) {
    http::request<http::string_body> request{http::verb::post, x->target.path, 11};
    request.set(http::field::host, x->target.authority);
    request.set(http::field::user_agent, self->userAgent_);
    // set() replaces a field of the same name, so a Host or User-Agent among the exchange's
    // headers wins over the ones above.
    for (const auto& [name, value] : x->headers) request.set(name, value);
    // The body stays with the exchange in case it has to go again.
    request.body() = x->body;
    // Has to follow the body, from which it derives Content-Length.
    request.prepare_payload();
    // Not a conditional expression: GCC 12 miscompiles co_await inside one.
    Outcome o;
    if (self->secure_) {
      o = co_await exchange(*self->secure_, self->buffer_, request, self->maxAnswerBytes_);
    } else {
      o = co_await exchange(*self->plain_, self->buffer_, request, self->maxAnswerBytes_);
    }
    if (self->current_ != x) co_return;  // abandoned or closed meanwhile
    self->current_.reset();
    if (!o.ec) {
      x->response = std::move(o.response);
      self->events_.answered(*self, x);
      if (!o.keepAlive) self->die("the push service closed the connection", {});
      else self->events_.roomChanged(*self);
      co_return;
    }
    // Tested before `answered`, which is true here as well. The rest of the body is still unread
    // on the socket, so the connection cannot serve another exchange.
    if (o.ec == http::error::body_limit) {
      self->events_.failed(*self, x, Error("response body exceeds " + std::to_string(self->maxAnswerBytes_) + " bytes"));
      self->die("answer too large", {});
    } else if (o.answered) {
      // The peer had begun to answer, so it may have acted on the message: sending it again could
      // deliver it twice.
      self->events_.failed(*self, x, Error(o.ec.message()));
      self->die(o.ec.message(), {});
    } else {
      // Nothing came back, as when the peer closed a kept connection between exchanges; no read is
      // pending while idle, so that shows only now. Handing x over as unanswered lets the pool
      // send it again.
      self->die(o.ec.message(), {x});
    }
  }

  // Reports the end once. dead_ is set before closed() is called, so the pool already finds
  // usable() false and no room here.
  void die(const std::string& cause, std::vector<PushExchangePtr> unanswered) {
    if (dead_) return;
    dead_ = true;
    error_code ignored;
    socket().close(ignored);
    events_.closed(*this, std::move(unanswered), cause);
  }

  std::unique_ptr<tcp::socket> plain_;
  std::unique_ptr<TLSStream> secure_;
  ConnectionEvents& events_;
  const std::string userAgent_;
  const std::size_t maxAnswerBytes_;
  boost::beast::flat_buffer buffer_;
  PushExchangePtr current_;
  bool dead_ = false;
};

}  // namespace

std::shared_ptr<PoolConnection> startH1Connection(std::unique_ptr<tcp::socket> plain,
                                                  std::unique_ptr<TLSStream> secure, ConnectionEvents& events,
                                                  const std::string& userAgent, std::size_t maxAnswerBytes) {
  return std::make_shared<H1Connection>(std::move(plain), std::move(secure), events, userAgent, maxAnswerBytes);
}

}  // namespace sunup::push
