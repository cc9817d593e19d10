#pragma once

#include <sys/socket.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace sunup::push {

// HTTP/1.1 POSTs to push services on an asio event loop. A fan-out keeps a
// whole core busy with crypto between exchanges, so sends wait for the
// network without a thread of their own, and connections stay open for the
// next messages to the same push service.
//
// A transport belongs to one event loop and does one exchange at a time. It
// keeps up to four connections alive, one per origin; the least recently
// used goes first. TLS peers are verified against the system's certificate
// store and the endpoint's host name.
class PushTransport {
 public:
  struct Options {
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    // For the whole exchange, connecting included.
    std::chrono::milliseconds timeout{std::chrono::seconds(30)};
    // Push services answer with small bodies; nothing more is read.
    std::size_t maxBodyBytes = 64 * 1024;
    std::string userAgent = "sunup/1.0";
    // When set, asked for every address a connection would go to; false
    // refuses it.
    std::function<bool(const sockaddr* address)> allowAddress;
  };

  // What the transports of one sender share: the options and the TLS
  // settings. Safe to share between threads.
  class Shared;
  static Result<std::shared_ptr<Shared>> makeShared(Options options);

  using Headers = std::vector<std::pair<std::string, std::string>>;

  struct Response {
    int status = 0;
    // "429 Too Many Requests"; the number alone when the reason is empty.
    std::string statusText;
  };

  PushTransport(boost::asio::any_io_executor executor, std::shared_ptr<Shared> shared);
  ~PushTransport();
  PushTransport(const PushTransport&) = delete;
  PushTransport& operator=(const PushTransport&) = delete;

  // Posts `body` to `url` and returns the push service's answer, whatever its
  // status. Fails when no answer arrives: a malformed URL, resolution,
  // connection or TLS failure, a refused address, a body over the limit, a
  // time limit (ErrorKind::timeout) or `ctx` cancelled (ErrorKind::cancelled).
  // Error texts read `Post "<url>": <cause>`.
  boost::asio::awaitable<Result<Response>> post(const Context::Ptr& ctx, const std::string& url,
                                                const Headers& headers, std::string body);

  // Ends the exchange in progress at once, which then fails. Only on the
  // event loop's thread.
  void interrupt();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sunup::push
