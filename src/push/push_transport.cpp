/*
 * Posts a message over HTTP/1.1, with TLS for https, on Asio coroutines. post splits the URL,
 * takes a kept connection to the same origin or has connect open one, runs the exchange, and puts
 * the connection back when the answer allows reuse. A timer and interrupt() both end a pending
 * step by cancelling the resolver and closing the active socket, after which post works out the
 * cause from the context and `timedOut`. That state exists once per transport, so its posts must
 * not overlap.
 */
#include "push/push_transport.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <optional>

namespace sunup::push {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Over all origins together, not for each one.
constexpr std::size_t kKeptConnections = 4;
// Well below the field size at which Beast throws instead of failing.
constexpr std::uint32_t kMaxHeaderBytes = 16 * 1024;

// Where a message goes, taken apart once per message.
struct Target {
  bool tls = false;
  std::string host;  // as resolved and verified: an IPv6 address without brackets
  std::string port;
  std::string hostHeader;
  std::string path;    // path and query
  std::string origin;  // the key under which a connection is kept
};

bool visibleAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

Result<Target> parseTarget(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return fail("cannot parse the URL");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = part(CURLUPART_PATH, 0);
  if (!scheme || (*scheme != "https" && *scheme != "http")) return fail("unsupported protocol");
  if (!host || host->empty() || !port || !path) return fail("invalid URL");

  Target t;
  t.tls = *scheme == "https";
  t.port = *port;
  t.path = *path;
  if (auto query = part(CURLUPART_QUERY, 0)) t.path += "?" + *query;
  t.hostHeader = *host;
  // Asked without CURLU_DEFAULT_PORT, so just a port written in the URL is added: 8443 shows in
  // the header, an implied 443 does not.
  if (auto explicitPort = part(CURLUPART_PORT, 0)) t.hostHeader += ":" + *explicitPort;
  // The header keeps an IPv6 host's brackets, while the resolver needs it bare: "[::1]" has 5
  // characters, and the 3 from index 1 give "::1".
  t.host = host->size() > 2 && host->front() == '[' ? host->substr(1, host->size() - 2) : *host;
  // Only what a request line and a Host header may carry.
  if (!visibleAscii(t.path) || !visibleAscii(t.hostHeader)) return fail("invalid URL");
  t.origin = *scheme + "://" + t.host + ":" + t.port;
  return t;
}

bool isAddressLiteral(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Holds either `plain` or `secure`, and socket() relies on that. The buffer stays with its
// connection because a read can take in bytes beyond the current answer, and these belong to the
// next read.
struct Connection {
  std::string origin;
  std::unique_ptr<tcp::socket> plain;
  std::unique_ptr<asio::ssl::stream<tcp::socket>> secure;
  boost::beast::flat_buffer buffer;

  tcp::socket& socket() { return secure ? secure->next_layer() : *plain; }
};

// How one request and its answer went on a connection.
struct Exchange {
  error_code ec;
  bool answered = false;  // some of the answer arrived
  bool keepAlive = false;
  PushTransport::Response response;
};

// Writes the request and reads until a final answer. Input and output errors come back in `ec`,
// with `answered` telling post whether a retry is still allowed. `request` is taken by reference
// and keeps its body, so that it can be sent again.
template <class Stream>
asio::awaitable<Exchange> exchange(Stream& stream, boost::beast::flat_buffer& buffer,
                                   http::request<http::string_body>& request, std::size_t maxBodyBytes) {
  Exchange x;
  co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, x.ec));
  if (x.ec) co_return x;
  for (;;) {
    http::response_parser<http::string_body> parser;
    parser.body_limit(maxBodyBytes);
    parser.header_limit(kMaxHeaderBytes);
    co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, x.ec));
    // Stays true once set, and part of a header is enough: the push service may by then have acted
    // on the message.
    x.answered = x.answered || parser.got_some();
    if (x.ec) co_return x;
    const auto& res = parser.get();
    // An interim answer ("100 Continue") comes before the real one.
    if (res.result_int() / 100 == 1 && res.result_int() != 101) continue;
    x.keepAlive = res.keep_alive();
    x.response.status = res.result_int();
    // The usual phrase when the answer has none.
    const auto reason = res.reason().empty() ? http::obsolete_reason(res.result()) : res.reason();
    x.response.statusText = std::to_string(res.result_int());
    if (!reason.empty() && reason != "<unknown-status>") {
      x.response.statusText += ' ';
      x.response.statusText += reason;
    }
    co_return x;
  }
}

}  // namespace

class PushTransport::Shared {
 public:
  explicit Shared(Options o) : options(std::move(o)) {}
  Options options;
  asio::ssl::context tls{asio::ssl::context::tls_client};
};

// The context's constructor can throw while the setters report through `ec`, so both ways of
// failing are turned into a Result. Each setter runs only if the one before succeeded, as a later
// success would clear the error.
Result<std::shared_ptr<PushTransport::Shared>> PushTransport::makeShared(Options options) {
  try {
    auto shared = std::make_shared<Shared>(std::move(options));
    error_code ec;
    shared->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                                asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                                asio::ssl::context::no_tlsv1_1,
                            ec);
    if (!ec) shared->tls.set_default_verify_paths(ec);
    if (!ec) shared->tls.set_verify_mode(asio::ssl::verify_peer, ec);
    if (ec) return fail("failed to set up TLS for push services: " + ec.message());
    return shared;
  } catch (const std::exception& e) {
    return fail(std::string("failed to set up TLS for push services: ") + e.what());
  }
}

struct PushTransport::Impl {
  Impl(asio::any_io_executor ex, std::shared_ptr<Shared> s)
      : executor(ex), shared(std::move(s)), resolver(ex), timer(ex) {}

  asio::any_io_executor executor;
  std::shared_ptr<Shared> shared;
  tcp::resolver resolver;
  asio::steady_timer timer;
  std::vector<std::unique_ptr<Connection>> kept;  // most recently used first
  Connection* active = nullptr;
  std::uint64_t generation = 0;
  bool timedOut = false;

  // Interrupts the exchange when `at` comes.
  void arm(Clock::time_point at) {
    // Cancelling a timer cannot call back a handler that is already queued, so each arming takes a
    // new number and a handler with an old one does nothing. Arming as 3 and then disarming makes
    // it 4, and a late handler for 3 is ignored.
    const std::uint64_t armed = ++generation;
    timer.expires_at(at);
    timer.async_wait([this, armed](const error_code& ec) {
      if (ec || armed != generation) return;
      timedOut = true;
      interrupt();
    });
  }
  void disarm() {
    ++generation;
    timer.cancel();
  }

  // Makes the pending resolve, connect, handshake, write or read finish with an error. It records
  // no reason, so the context must be cancelled or `timedOut` set beforehand for post to name the
  // cause.
  void interrupt() {
    resolver.cancel();
    if (active) {
      error_code ignored;
      active->socket().close(ignored);
    }
  }

  std::unique_ptr<Connection> takeKept(const std::string& origin) {
    auto it = std::find_if(kept.begin(), kept.end(), [&](const auto& c) { return c->origin == origin; });
    if (it == kept.end()) return nullptr;
    auto c = std::move(*it);
    kept.erase(it);
    return c;
  }
  void keep(std::unique_ptr<Connection> c) {
    kept.insert(kept.begin(), std::move(c));
    // The last entry is the least recently used; dropping it destroys its socket and so closes it.
    // With four kept, a fifth pushes it out.
    if (kept.size() > kKeptConnections) kept.pop_back();
  }

  // Has no time limit of its own: post arms the timer beforehand. A failure at any step drops the
  // half-made connection.
  asio::awaitable<Result<std::unique_ptr<Connection>>> connect(const Target& t) {
    error_code ec;
    auto endpoints = co_await resolver.async_resolve(t.host, t.port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("cannot resolve " + t.host + ": " + ec.message());

    auto c = std::make_unique<Connection>();
    c->origin = t.origin;
    if (t.tls) {
      c->secure = std::make_unique<asio::ssl::stream<tcp::socket>>(executor, shared->tls);
    } else {
      c->plain = std::make_unique<tcp::socket>(executor);
    }
    // Interruptible from here on; `active` never outlives the connection.
    active = c.get();
    struct Release {
      Connection*& active;
      ~Release() { active = nullptr; }
    } release{active};
    std::string refused;
    const auto& allow = shared->options.allowAddress;
    // Asked for each resolved address before it is tried, so the rule applies to what a name
    // resolves to and not to its spelling. The first refused address is kept for the error text.
    auto allowed = [&](const error_code&, const tcp::endpoint& e) {
      if (!allow || allow(e.data())) return true;
      if (refused.empty()) refused = e.address().to_string() + " port " + std::to_string(e.port());
      return false;
    };
    co_await asio::async_connect(c->socket(), endpoints, allowed, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // not_found here means that no address was tried at all. If an allowed one was tried and
      // failed, its own error is reported instead, even when others were refused.
      if (!refused.empty() && ec == asio::error::not_found)
        co_return fail("connection to " + refused + " refused: address not allowed");
      co_return fail(ec.message());
    }
    c->socket().set_option(tcp::no_delay(true), ec);

    if (t.tls) {
      // SNI takes names only.
      if (!isAddressLiteral(t.host) && SSL_set_tlsext_host_name(c->secure->native_handle(), t.host.c_str()) != 1)
        co_return fail("cannot set the TLS server name");
      // verify_peer checks the certificate chain; this adds that the certificate names the host.
      // It has to be set before the handshake, which runs it.
      c->secure->set_verify_callback(asio::ssl::host_name_verification(t.host));
      co_await c->secure->async_handshake(asio::ssl::stream_base::client,
                                          asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail("TLS handshake failed: " + ec.message());
    }
    co_return c;
  }
};

PushTransport::PushTransport(asio::any_io_executor executor, std::shared_ptr<Shared> shared)
    : impl_(std::make_unique<Impl>(executor, std::move(shared))) {}

PushTransport::~PushTransport() = default;

void PushTransport::interrupt() { impl_->interrupt(); }

// Cancelling `ctx` alone is noticed at the next check; interrupt() is what ends a wait in
// progress.
asio::awaitable<Result<PushTransport::Response>> PushTransport::post(const Context::Ptr& ctx, const std::string& url,
                                                                     const Headers& headers, std::string body) {
  Impl& m = *impl_;
  const Options& o = m.shared->options;
  auto failure = [&](std::string_view cause, ErrorKind kind = ErrorKind::other) {
    std::string text = "Post \"" + url + "\": ";
    text += cause;
    return fail(std::move(text), kind);
  };
  auto cancelled = [&] { return ctx && ctx->cancelled(); };
  if (cancelled()) co_return failure("context canceled", ErrorKind::cancelled);
  auto target = parseTarget(url);
  if (!target) co_return failure(target.error().message());

  http::request<http::string_body> request{http::verb::post, target->path, 11};
  request.set(http::field::host, target->hostHeader);
  request.set(http::field::user_agent, o.userAgent);
  // set replaces a field of the same name, so a caller's header wins over the Host and User-Agent
  // above.
  for (const auto& [name, value] : headers) request.set(name, value);
  request.body() = std::move(body);
  request.prepare_payload();

  // One deadline for the connect, the exchange and the retry together, so a second attempt gets
  // just the time that is left.
  const auto deadline = Clock::now() + o.timeout;
  m.timedOut = false;
  // Runs on every way out, so that a timer still armed cannot interrupt the next post.
  struct Done {
    Impl& m;
    ~Done() {
      m.active = nullptr;
      m.disarm();
    }
  } done{m};

  std::unique_ptr<Connection> c = m.takeKept(target->origin);
  // A kept connection the push service has closed in the meantime fails
  // before any answer: the message then goes once more on a new one.
  bool mayRetry = c != nullptr;
  for (;;) {
    if (cancelled()) co_return failure("context canceled", ErrorKind::cancelled);
    if (!c) {
      // With 3 s left and a connectTimeout of 10 s, connecting gets 3 s.
      m.arm(std::min(deadline, Clock::now() + o.connectTimeout));
      auto made = co_await m.connect(*target);
      if (!made) {
        // An interrupted connect fails with an error that hides the cause, so cancellation and
        // timeout are asked about before that error is used.
        if (cancelled()) co_return failure("context canceled", ErrorKind::cancelled);
        if (m.timedOut)
          co_return failure("connection timed out after " +
                                std::to_string(std::min(o.connectTimeout, o.timeout).count()) + " ms",
                            ErrorKind::timeout);
        co_return failure(made.error().message());
      }
      c = std::move(*made);
    }
    m.active = c.get();
    m.arm(deadline);
    Exchange x;
    if (c->secure) {
      x = co_await exchange(*c->secure, c->buffer, request, o.maxBodyBytes);
    } else {
      x = co_await exchange(*c->plain, c->buffer, request, o.maxBodyBytes);
    }
    m.active = nullptr;
    if (!x.ec) {
      if (x.keepAlive) m.keep(std::move(c));
      co_return std::move(x.response);
    }
    // A connection whose exchange failed is never kept; the empty `c` also makes a retry connect
    // anew.
    c.reset();
    if (cancelled()) co_return failure("context canceled", ErrorKind::cancelled);
    if (m.timedOut)
      co_return failure("no answer within " + std::to_string(o.timeout.count()) + " ms", ErrorKind::timeout);
    if (x.ec == http::error::body_limit)
      co_return failure("response body exceeds " + std::to_string(o.maxBodyBytes) + " bytes");
    // Only the first exchange on a kept connection qualifies: it fails with no byte read,
    // `mayRetry` drops to false, and the second pass connects. If that fails as well, its error is
    // returned, so a message is sent at most twice.
    if (mayRetry && !x.answered) {
      mayRetry = false;
      continue;
    }
    co_return failure(x.ec.message());
  }
}

}  // namespace sunup::push
