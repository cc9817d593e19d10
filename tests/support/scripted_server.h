#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace sunup::testing {

// A push service on loopback that plays a script: every connection it
// accepts is handed to `serve` with its number, on a thread of its own.
class ScriptedServer {
 public:
  using Serve = std::function<void(int fd, int connection)>;

  explicit ScriptedServer(Serve serve) : serve_(std::move(serve)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), len), 0);
    // Room for every connection a test opens at once: a dropped SYN is retried
    // only after a second, longer than the senders' test time limits.
    EXPECT_EQ(::listen(listener_, SOMAXCONN), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] {
      for (int n = 0;; ++n) {
        int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::lock_guard lock(mu_);
        fds_.push_back(fd);
        accepted_ = n + 1;
        workers_.emplace_back([this, fd, n] { serve_(fd, n); });
      }
    });
  }

  ~ScriptedServer() {
    ::shutdown(listener_, SHUT_RDWR);
    acceptor_.join();
    ::close(listener_);
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    for (int fd : fds_) ::close(fd);
  }

  std::string url(const std::string& path = "/push/1") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int port() const { return port_; }
  int accepted() {
    std::lock_guard lock(mu_);
    return accepted_;
  }

  // Reads one request, head and Content-Length body; false at the end of
  // the connection.
  static bool readRequest(int fd) {
    std::string in;
    char buf[4096];
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, std::size_t(n));
    }
    std::size_t length = 0;
    if (auto at = in.find("Content-Length: "); at != std::string::npos) length = std::stoul(in.substr(at + 16));
    while (in.size() < headEnd + 4 + length) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return false;
      in.append(buf, std::size_t(n));
    }
    return true;
  }
  static void write(int fd, const std::string& text) {
    for (std::size_t off = 0; off < text.size();) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) return;
      off += std::size_t(n);
    }
  }
  static void waitForClose(int fd) {
    char c;
    while (::read(fd, &c, 1) > 0) {
    }
  }

 private:
  Serve serve_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  int accepted_ = 0;
};

}  // namespace sunup::testing
