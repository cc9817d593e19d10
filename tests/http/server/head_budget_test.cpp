// Many clients each sending a large head that never ends must not take the
// server's memory with them: it stays within the head budget while they
// send, and goes back once they are gone.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "http/server/server.h"

namespace sunup::http {
namespace {

using namespace std::chrono_literals;

constexpr int kClients = 200;
constexpr std::size_t kMiB = 1 << 20;
// The server's own allocations besides the heads, the sanitizers' and the
// loader's: generous, as a loaded machine changes nothing here.
constexpr std::size_t kMargin = 32 * kMiB;

std::size_t residentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A request line and header fields of 1 KiB, just under 1 MiB, without the
// empty line that would end the head.
std::string unfinishedHead() {
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; head.size() + 1100 < kMiB; ++i) head += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'a') + "\r\n";
  return head;
}

struct Client {
  int fd = -1;
  std::size_t sent = 0;
  bool refused = false;  // answered 431, or closed by the server
};

int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends the next piece, and sees whether the server has answered.
void step(Client& c, const std::string& head) {
  char answer[512];
  ssize_t got = ::recv(c.fd, answer, sizeof answer, MSG_DONTWAIT);
  if (got > 0) {
    EXPECT_EQ(std::string(answer, static_cast<std::size_t>(got)).substr(0, 12), "HTTP/1.1 431");
    c.refused = true;
    return;
  }
  if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
    c.refused = true;
    return;
  }
  std::size_t piece = std::min<std::size_t>(16 << 10, head.size() - c.sent);
  ssize_t n = ::send(c.fd, head.data() + c.sent, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n > 0) c.sent += static_cast<std::size_t>(n);
}

TEST(HeadBudgetTest, ManyLargeUnfinishedHeadsStayWithinTheBudgetAndLeaveWithTheirConnections) {
  ServerOptions options;
  options.threads = 2;
  const ServerLimits& limits = options.limits;
  ASSERT_EQ(limits.maxHeaderBytes, kMiB);
  Server server([](const Request&) { return Response(204); }, options);
  ASSERT_TRUE(server.listen("127.0.0.1", 0));
  auto ran = std::async(std::launch::async, [&] { server.run(); });
  const std::string head = unfinishedHead();
  const std::size_t before = residentBytes();

  std::vector<Client> clients(kClients);
  for (auto& c : clients) {
    c.fd = connectTo(server.port());
    ASSERT_GE(c.fd, 0);
  }
  // Every head grows at once, 16 KiB at a time. At most budget / 1 MiB of
  // them fit, so the rest must be refused before the clients are done.
  std::size_t peak = 0;
  int refused = 0;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (refused < kClients - static_cast<int>(limits.headBudgetBytes / kMiB) && std::chrono::steady_clock::now() < until) {
    refused = 0;
    for (auto& c : clients) {
      if (!c.refused) step(c, head);
      refused += c.refused;
    }
    peak = std::max(peak, residentBytes());
    std::this_thread::yield();
  }
  EXPECT_GE(refused, kClients - static_cast<int>(limits.headBudgetBytes / kMiB));
  EXPECT_LE(peak, before + limits.headBudgetBytes + kMargin) << "peak " << peak / kMiB << " MiB";

  for (auto& c : clients) ::close(c.fd);
  // The server learns of the closes as it reads them.
  std::size_t after = residentBytes();
  while (after > before + kMargin && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
    after = residentBytes();
  }
  EXPECT_LE(after, before + kMargin) << "after " << after / kMiB << " MiB";
  server.shutdown(5s);
  EXPECT_EQ(ran.wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace sunup::http
