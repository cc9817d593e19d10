#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <memory>

#include "push/transport/pool_connection.h"

namespace sunup::push {

// HTTP/1.1 through Beast, one exchange at a time, kept alive while the push
// service allows. Exactly one of `plain` and `secure` is set.
std::shared_ptr<PoolConnection> startH1Connection(
    std::unique_ptr<boost::asio::ip::tcp::socket> plain,
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> secure, ConnectionEvents& events,
    const std::string& userAgent, std::size_t maxAnswerBytes);

}  // namespace sunup::push
