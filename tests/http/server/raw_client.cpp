/*
 * Drives a non-blocking socket for tests and uses poll() for every wait. Bytes from receive()
 * collect in pending_, and take() tries to cut one complete response off its front; read() and
 * exchange() repeat the two until a response or an error comes out. What follows a response stays
 * in pending_ for the next call, which is how pipelined answers survive. Once eof_ is set, take()
 * can tell a body that ends with the connection from one that was cut short.
 */
#include "http/server/raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ascii.h"

namespace sunup::testutil {
namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Clamped at 0 because poll() takes a negative timeout as "wait forever"; a passed deadline thus
// becomes a check that does not wait.
int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string errnoText(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Decodes a chunked body starting at `p`. Returns the end offset, or npos when
// more bytes are needed; sets `bad` on a malformed chunk size.
std::size_t dechunk(std::string_view data, std::size_t p, std::string& body, bool& bad) {
  // One round handles one chunk. For "5\r\nhello\r\n0\r\n\r\n" with p = 0, the data starts at 3,
  // "hello" is appended, p moves to 10, and the zero chunk makes the result 15.
  for (;;) {
    std::size_t eol = data.find("\r\n", p);
    if (eol == std::string_view::npos) return std::string_view::npos;
    std::string_view line = data.substr(p, eol - p);
    // Drops chunk extensions: "5;a=b" leaves "5". Without a ';' find() gives npos and the whole
    // line stays.
    line = line.substr(0, line.find(';'));
    std::size_t size = 0;
    if (line.empty()) {
      bad = true;
      return std::string_view::npos;
    }
    for (char c : trim(line)) {
      int v = ascii::hexValue(c);
      if (v < 0) {
        bad = true;
        return std::string_view::npos;
      }
      size = size * 16 + static_cast<std::size_t>(v);
    }
    p = eol + 2;
    // The search below starts at p - 2, on the CRLF of the size line itself, so that "0\r\n\r\n"
    // without trailers matches too.
    if (size == 0) {
      // Trailers end with an empty line.
      std::size_t end = data.find("\r\n\r\n", p - 2);
      if (end == std::string_view::npos) return std::string_view::npos;
      return end + 4;
    }
    // The 2 is the CRLF after the data; the chunk is not taken until that has come as well.
    if (data.size() < p + size + 2) return std::string_view::npos;
    body.append(data.substr(p, size));
    p += size + 2;
  }
}

}  // namespace

std::optional<std::string> RawResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (ascii::equalsIgnoringCase(k, name)) return v;
  }
  return std::nullopt;
}

std::size_t RawResponse::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : headers) n += ascii::equalsIgnoringCase(k, name);
  return n;
}

Result<RawClient> RawClient::connect(const std::string& address, std::uint16_t port,
                                     std::chrono::milliseconds timeout) {
  // Large enough for either family. Both pointers view the same bytes, so ss_family below reads
  // whichever family was filled in.
  sockaddr_storage storage{};
  socklen_t len = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof *v6;
  } else {
    return fail("not a numeric address: " + address);
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(errnoText("socket"));
  // The client owns fd from here on, so the failing returns below close it through the destructor.
  RawClient client(fd, timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), len) != 0) {
    // EINPROGRESS means the connect is still under way. The socket turns writable when the attempt
    // ends, also when it failed, so SO_ERROR has to be asked for the outcome.
    if (errno != EINPROGRESS) return fail(errnoText("connect"));
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return fail("connect: timed out");
    int soError = 0;
    socklen_t soLen = sizeof soError;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen);
    if (soError != 0) return fail(std::string("connect: ") + std::strerror(soError));
  }
  // Without TCP_NODELAY the kernel may hold back a small write while earlier data is
  // unacknowledged.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return client;
}

RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      timeout_(other.timeout_),
      pending_(std::move(other.pending_)),
      eof_(other.eof_) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  // Moving onto itself must not close the descriptor that is to be kept.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    timeout_ = other.timeout_;
    pending_ = std::move(other.pending_);
    eof_ = other.eof_;
  }
  return *this;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> RawClient::send(std::string_view bytes) {
  // A single deadline covers all partial sends, so a peer that reads slowly cannot stretch the
  // wait.
  auto deadline = Clock::now() + timeout_;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE instead of raising
    // SIGPIPE, which would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errnoText("send"));
    pollfd p{fd_, POLLOUT, 0};
    if (::poll(&p, 1, remainingMs(deadline)) != 1) return fail("send: timed out");
  }
  return {};
}

Result<std::size_t> RawClient::receive(Clock::time_point deadline) {
  for (;;) {
    char buf[65536];
    // recv() is tried before poll(), so bytes that are already there are returned even after the
    // deadline.
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      pending_.append(buf, static_cast<std::size_t>(n));
      return static_cast<std::size_t>(n);
    }
    if (n == 0 || (n < 0 && errno == ECONNRESET)) {
      eof_ = true;  // a reset ends the input just as a close does
      return std::size_t{0};
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(errnoText("recv"));
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) != 1) return fail("recv: timed out");
  }
}

// Gives nullopt while the response is incomplete and leaves pending_ alone, so the next call
// parses again from the start. Bytes are removed only when a response succeeds.
std::optional<Result<RawResponse>> RawClient::take(bool headRequest, bool eof) {
  std::size_t headEnd = pending_.find("\r\n\r\n");
  if (headEnd == std::string::npos) {
    if (eof) return Result<RawResponse>(fail(pending_.empty() ? "connection closed before a response"
                                                              : "connection closed inside a response head"));
    return std::nullopt;
  }
  // A view into pending_, which must not change until the parts have been copied into r.
  std::string_view data(pending_);
  RawResponse r;
  std::string_view head = data.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  std::size_t sp1 = statusLine.find(' ');
  // Three characters must follow the first space: in "HTTP/1.1 200" sp1 is 8 and the length 12,
  // just enough.
  if (sp1 == std::string_view::npos || statusLine.size() < sp1 + 4)
    return Result<RawResponse>(fail("malformed status line: " + std::string(statusLine)));
  r.version = statusLine.substr(0, sp1);
  for (char c : statusLine.substr(sp1 + 1, 3)) {
    if (c < '0' || c > '9') return Result<RawResponse>(fail("malformed status line: " + std::string(statusLine)));
    r.status = r.status * 10 + (c - '0');
  }
  // Skips the space after the code; in "HTTP/1.1 200 OK" the reason starts at 8 + 5 = 13.
  if (statusLine.size() > sp1 + 4) r.reason = statusLine.substr(sp1 + 5);
  // A head that is only a status line has no CRLF in it; p then starts at the end and the header
  // loop does not run.
  std::size_t p = lineEnd == std::string_view::npos ? head.size() : lineEnd + 2;
  while (p < head.size()) {
    std::size_t e = head.find("\r\n", p);
    if (e == std::string_view::npos) e = head.size();
    std::string_view line = head.substr(p, e - p);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Result<RawResponse>(fail("malformed header: " + std::string(line)));
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim(line.substr(colon + 1))));
    p = e + 2;
  }

  std::size_t bodyStart = headEnd + 4;
  std::size_t end;
  // These responses end at the head even if they carry a Content-Length; waiting for that many
  // bytes would run into the timeout.
  bool noBody = headRequest || (r.status >= 100 && r.status < 200) || r.status == 204 || r.status == 304;
  auto te = r.header("Transfer-Encoding");
  auto cl = r.header("Content-Length");
  if (noBody) {
    end = bodyStart;
  } else if (te && ascii::equalsIgnoringCase(*te, "chunked")) {
    bool bad = false;
    end = dechunk(data, bodyStart, r.body, bad);
    if (bad) return Result<RawResponse>(fail("malformed chunked body"));
    if (end == std::string_view::npos) {
      if (eof) return Result<RawResponse>(fail("connection closed inside a chunked body"));
      return std::nullopt;
    }
  } else if (cl) {
    std::size_t n = std::stoul(*cl);
    if (data.size() < bodyStart + n) {
      if (eof) return Result<RawResponse>(fail("connection closed inside the body"));
      return std::nullopt;
    }
    r.body = data.substr(bodyStart, n);
    end = bodyStart + n;
  } else {
    // With neither framing header only the close marks the end, so everything received up to then
    // is the body.
    if (!eof) return std::nullopt;
    r.body = data.substr(bodyStart);
    end = data.size();
  }
  pending_.erase(0, end);
  return Result<RawResponse>(std::move(r));
}

Result<RawResponse> RawClient::read(bool headRequest) {
  auto deadline = Clock::now() + timeout_;
  for (;;) {
    // Looks at the buffer first: an answer that came along with the previous one is returned
    // without touching the socket.
    if (auto r = take(headRequest, eof_)) return std::move(*r);
    auto n = receive(deadline);
    if (!n) return std::unexpected(n.error());
  }
}

Result<RawResponse> RawClient::exchange(std::string_view request, bool headRequest) {
  auto deadline = Clock::now() + timeout_;
  bool sending = !request.empty();
  for (;;) {
    if (auto r = take(headRequest, eof_)) return std::move(*r);
    // POLLOUT is asked for only while there is something to send; an idle socket is nearly always
    // writable and would make poll() return at once, over and over.
    pollfd p{fd_, static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, remainingMs(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 1) return fail("exchange: timed out");
    // Input goes before output, so an early answer is noticed before more of the request is
    // written.
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      auto n = receive(deadline);
      if (!n) return std::unexpected(n.error());
      continue;
    }
    if (sending && (p.revents & POLLOUT)) {
      // At most 64 KiB go out per round, so that the loop gets back to looking for input.
      ssize_t n = ::send(fd_, request.data(), std::min<std::size_t>(request.size(), 65536), MSG_NOSIGNAL);
      if (n > 0) {
        request.remove_prefix(static_cast<std::size_t>(n));
        sending = !request.empty();
      } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        sending = false;  // the peer stopped reading; its answer may still be there
      }
    }
  }
}

// Makes at most one receive(). Data that arrives gives false but stays in pending_ for a later
// read(); a timeout or socket error gives false as well.
bool RawClient::peerClosed() {
  if (eof_) return true;
  auto deadline = Clock::now() + timeout_;
  auto before = pending_.size();
  auto n = receive(deadline);
  return n && *n == 0 && pending_.size() == before;
}

}  // namespace sunup::testutil
