#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/error.h"
#include "core/metrics.h"
#include "http/server/message.h"
#include "http/server/options.h"

namespace sunup::http {

// An HTTP/1.1 and HTTP/1.0 server in front of one handler.
//
// Before the handler sees a request the server has checked its framing
// (400 malformed or not HTTP/1.0 or 1.1, 431 head too large, 413 body too
// large), split and percent-decoded the target (400 on a bad escape) and
// answered unclean paths ("//a", "/a/./b", "/a/../b") with 301 to the
// cleaned path, the query kept.
// "OPTIONS *" is answered 200 by the server itself. Requests for the blocking
// pool that find its queue full are answered 503.
//
// On every answer it sets Date, Content-Length (of the whole body, also for
// HEAD, whose body it drops) and, for a non-empty body without a
// contentType, a Content-Type found by sniffing the body, and the headers
// given as `everyAnswer`, also on the answers it gives itself. Handlers must not
// set Date, Content-Length, Transfer-Encoding or Connection themselves.
// Connections are kept alive (HTTP/1.0 only when asked) and may pipeline.
//
// Each thread runs its own event loop and owns the connections it accepted.
// listen() and run() are called from one thread; stop() from any thread.
class Server {
 public:
  Server(Handler handler, ServerOptions options);
  // Stops the loops; run() must have returned before the server is destroyed.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on `port` of every local address: a dual-stack IPv6 socket, or
  // IPv4 alone where the host has no IPv6. Port 0 lets the system choose.
  // Fails with the reason ("listen tcp :8080: bind: address already in use",
  // "listen tcp: address 70000: invalid port").
  Result<void> listen(std::int64_t port);
  // Listens on one numeric address only ("127.0.0.1", "::1").
  Result<void> listen(std::string_view address, std::int64_t port);

  // The port listened on (the chosen one after port 0); 0 before listen().
  std::uint16_t port() const;

  // Serves on the calling thread and the others until stop(). Returns at
  // once when stop() came first.
  void run();
  void stop();
  // An orderly stop, from any thread: accepting ends, idle connections
  // close, requests in progress are answered with "Connection: close", and
  // run() returns once every connection has closed, or after `grace` at most
  // (each connection's own time limits still apply).
  void shutdown(std::chrono::milliseconds grace);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sunup::http
