#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>

#include "push/transport/pool_connection.h"

namespace sunup::push {

struct H2Limits {
  // Assumed until the peer's SETTINGS say otherwise, and after SETTINGS
  // that leave the number out.
  std::size_t defaultStreams = 100;
  // Never more on one connection, whatever the peer allows.
  std::size_t maxStreams = 1000;
  std::size_t maxAnswerBytes = 64 * 1024;
};

// HTTP/2 over a TLS stream that chose "h2", through nghttp2's session API;
// all I/O is ours, on the stream's event loop. Streams stay within the peer's
// SETTINGS_MAX_CONCURRENT_STREAMS. After a GOAWAY it takes nothing new; the
// streams the peer never processed come back as `refused`.
Result<std::shared_ptr<PoolConnection>> startH2Connection(
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> stream, ConnectionEvents& events,
    const std::string& userAgent, H2Limits limits);

}  // namespace sunup::push
