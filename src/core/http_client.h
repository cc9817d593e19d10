#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace sunup {

struct CurlHandle;

// The outbound HTTP(S) client for the forecast and generation APIs (push
// messages have their own, push/push_transport.h), built on libcurl. Safe for
// concurrent use by any number of threads: each request runs on its caller's
// thread with a transfer handle of its own; DNS answers and TLS sessions are
// shared between requests. A Session keeps one handle, and the connections it
// opened, for a run of requests from one thread.
//
// Every request asks for a gzip body only and gets it decompressed, follows up
// to maxRedirects redirects (a further one fails the request), has a connect
// and a total time limit, and ends at once when its context is cancelled.
// Only http and https URLs are fetched, also on redirects.
class HTTPClient {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    std::chrono::milliseconds totalTimeout{std::chrono::seconds(60)};
    // The decompressed body may not grow past this, so a peer cannot exhaust
    // memory.
    std::size_t maxBodyBytes = 16 * 1024 * 1024;
    // Ten requests in a row: the first one and nine redirects.
    int maxRedirects = 9;
    // Sent unless a request sets its own User-Agent header.
    std::string userAgent = "sunup/1.0";
  };

  struct Request {
    std::string method = "GET";
    std::string url;
    // Sent as given; a header replaces the client's own one of the same name.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // Replaces the client's total time limit for this request.
    std::optional<std::chrono::milliseconds> totalTimeout;
    // Replaces the client's body limit for this request, sized to the
    // document it fetches.
    std::optional<std::size_t> maxBodyBytes;
  };

  struct Response {
    int status = 0;
    // The status line after the protocol: "429 Too Many Requests".
    std::string statusText;
    // Headers of the final response, names in lower case, in arrival order.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first value of the header `name` (lower case), or nothing.
    std::optional<std::string> header(std::string_view name) const;
  };

  HTTPClient();
  explicit HTTPClient(Options options);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  // Sends `request` and returns the final response whatever its status.
  // Fails when no response arrives: connection or TLS failure, too many
  // redirects, a body over the limit, a time limit (ErrorKind::timeout) or
  // `ctx` cancelled (ErrorKind::cancelled; `ctx` may be null for "never").
  // Error texts name the method, the URL and the cause:
  // Get "https://example.test/x": context canceled.
  Result<Response> send(const Context::Ptr& ctx, const Request& request) const;

  // A run of requests from one thread at a time, on one transfer handle and
  // its open connections, so that a series of requests to one host costs
  // neither a new handle nor a new connection each. Requests behave exactly
  // as HTTPClient::send. Must not outlive its client.
  class Session {
   public:
    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    Result<Response> send(const Context::Ptr& ctx, const Request& request);

   private:
    friend class HTTPClient;
    Session(const HTTPClient& client, std::unique_ptr<CurlHandle> handle);
    void release();
    const HTTPClient* client_;
    std::unique_ptr<CurlHandle> handle_;
    // Cancelling this context wakes the handle's poll. Kept from one request
    // to the next with the same context, since registering costs a lock on a
    // context that every sender shares.
    Context::Ptr watched_;
    Context::Subscription wake_;
  };

  Session session() const;

  const Options& options() const { return options_; }

 private:
  struct Impl;
  Result<Response> perform(Session& session, const Context::Ptr& ctx, const Request& request) const;
  Options options_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sunup
