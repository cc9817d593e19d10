#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace sunup::testutil {

// One HTTP response as it came off the wire.
struct RawResponse {
  std::string version;  // "HTTP/1.1"
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string body;

  // The first value of a header, the name compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // How many times a header occurs.
  std::size_t count(std::string_view name) const;
};

// A blocking HTTP client over one TCP connection that sends exactly the bytes
// it is given, for tests of what a server does with odd or hostile input.
// HTTP/1.1 servers answer a request without a Host header with 400, so
// requests for the handler need "Host: x". Every wait is bounded by the
// timeout given to connect(); failures come back as errors, never hang.
class RawClient {
 public:
  // Connects to a numeric address ("127.0.0.1", "::1").
  static Result<RawClient> connect(const std::string& address, std::uint16_t port,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(10));

  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  ~RawClient();

  // Sends all of `bytes`.
  Result<void> send(std::string_view bytes);

  // Reads the next response (responses to pipelined requests come in order).
  // With `headRequest` the response is taken to have no body whatever its
  // Content-Length says, as for an answer to HEAD. A body without
  // Content-Length or chunked framing is read until the peer closes.
  Result<RawResponse> read(bool headRequest = false);

  // Sends `request` and reads one response. Sending and reading overlap, so a
  // server that answers before it has read everything (431, 413) is seen
  // answering instead of the send failing; once the answer is complete the
  // rest of the request is not sent.
  Result<RawResponse> exchange(std::string_view request, bool headRequest = false);

  // Waits for the peer to close the connection: true on end of input or
  // reset, false when data arrives or the timeout passes first.
  bool peerClosed();

 private:
  RawClient(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

  // Parses one response from `pending_` when it is complete; `eof` says no
  // more bytes will come.
  std::optional<Result<RawResponse>> take(bool headRequest, bool eof);
  // Reads what is there, waiting until `deadline`. Returns 0 on end of input.
  Result<std::size_t> receive(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::chrono::milliseconds timeout_;
  std::string pending_;
  bool eof_ = false;
};

}  // namespace sunup::testutil
