#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/metrics.h"
#include "push/transport/h2_connection.h"
#include "push/transport/origin_state.h"
#include "push/transport/push_exchange.h"
#include "push/transport/push_target.h"

namespace sunup::push {

// POSTs to push services for the whole process: a few event loops of its
// own, and on each a pool of connections per origin, kept between messages
// and shared by every caller. TLS offers "h2" and "http/1.1" by ALPN; an
// origin that picks HTTP/2 gets many streams on a few connections, one that
// picks HTTP/1.1 (or plain http) a pool of kept-alive connections. TLS peers
// are verified against the system's certificate store and the endpoint's
// host name. Back-pressure and connection faults are handled as OriginPool
// says, within each message's time limit.
//
// Thread-safe. Callbacks run on the transport's threads and must not block.
class PushTransport {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    // For the whole message, connecting and retries included.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Push services answer with small bodies; nothing more is read.
    std::size_t maxBodyBytes = 64 * 1024;
    std::string userAgent = "sunup/1.0";
    // When set, asked for every address a connection would go to; false
    // refuses it.
    std::function<bool(const sockaddr* address)> allowAddress;
    // Trusted besides the system's store (a self-hosted push service).
    std::string extraTrustFile;
    // Event loops; 0 picks from the core count. Each origin's connections
    // are spread over all of them.
    std::size_t loops = 0;
    std::size_t maxH2ConnectionsPerOrigin = 16;
    std::size_t maxH1ConnectionsPerOrigin = 64;
    H2Limits h2;
    std::chrono::milliseconds idleTimeout{std::chrono::seconds(60)};
    // The most messages one origin's bound allows, however many streams
    // its connections take.
    std::size_t maxInFlightPerOrigin = 8192;
    // Counts connections, GOAWAYs and refusals by origin, and shows each
    // origin's bound, when given; must outlive the transport.
    Metrics* metrics = nullptr;
  };

  using Response = PushResponse;
  using Headers = PushHeaders;
  using Callback = std::function<void(Result<Response>)>;

  static Result<std::unique_ptr<PushTransport>> create(Options options);
  ~PushTransport();
  PushTransport(const PushTransport&) = delete;
  PushTransport& operator=(const PushTransport&) = delete;

  // Posts `body` to `url`; `done` gets the push service's final answer,
  // whatever its status, or an error when no answer came: a malformed URL,
  // resolution, connection or TLS failure, a refused address, an answer over
  // the limit, the time limit (ErrorKind::timeout) or `ctx` cancelled
  // (ErrorKind::cancelled, once endCancelled has run). Error texts read
  // `Post "<url>": <cause>`. `done` runs exactly once, on a transport thread,
  // or at once on this thread for a URL that cannot be used.
  void post(const Context::Ptr& ctx, const std::string& url, Headers headers, std::string body, Callback done);

  struct Post {
    std::string url;
    // `url` taken apart already, when the caller had to; else the transport
    // does it.
    std::optional<PushTarget> target;
    Headers headers;
    std::string body;
    Callback done;
  };
  // post for each, handed to one event loop at once.
  void postAll(const Context::Ptr& ctx, std::vector<Post> posts);

  // post, waiting for the answer; a cancelled `ctx` ends it at once.
  Result<Response> postAndWait(const Context::Ptr& ctx, const std::string& url, Headers headers, std::string body);

  // Ends every message whose context is cancelled.
  void endCancelled();

  // How many messages to the origin of `url` (or "scheme://authority")
  // may be in flight now: what the connections to it take, SETTINGS_MAX_CONCURRENT_STREAMS
  // × up to maxH2ConnectionsPerOrigin, 100 a connection until a peer says
  // otherwise (maxH1ConnectionsPerOrigin for HTTP/1.1), at most
  // maxInFlightPerOrigin. It follows the peer as connections open, end and
  // get new SETTINGS. Null for a URL that cannot be used.
  std::shared_ptr<const std::atomic<std::size_t>> inFlightBound(std::string_view url);

  struct OriginReport {
    std::string origin;  // "https://host:443"
    OriginState::Report figures;
  };
  // What became of every origin's connections since the start.
  std::vector<OriginReport> originReports() const;

  // Connections opened since the start.
  std::uint64_t connectionsOpened() const;
  std::size_t loops() const;

 private:
  struct Impl;
  explicit PushTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sunup::push
