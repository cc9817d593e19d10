/*
 * Runs a Server over loopback connections with a pool for blocking requests. The server has its
 * own thread, and handlers on the pool wait at a Gate, so a test decides when the single pool
 * thread comes free. Before its next step a test waits until the gate or the routed_ counter shows
 * that earlier requests have got far enough, which keeps the order of events fixed. The gate has
 * to be opened before the server's thread is joined.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "http/server/raw_client.h"
#include "http/server/server.h"

namespace sunup::http {
namespace {

ServerOptions withPool(BlockingPool pool) {
  ServerOptions options;
  options.blocking = std::move(pool);
  return options;
}

using testutil::RawClient;
using testutil::RawResponse;

// A gate the "/slow…" handler waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;

  // `waiting` counts arrivals and never goes down. Handlers and the test share one condition
  // variable, so notify_all() is needed to reach the test among them.
  void pass() {
    std::unique_lock lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool waitForWaiting(int n) {
    std::unique_lock lock(mu);
    // The limit of ten seconds turns a request that never reaches the handler into a failed test
    // instead of a hang.
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    // The gate stays open: later handlers pass straight through, and a second release, as in
    // TearDown(), changes nothing.
    open = true;
    cv.notify_all();
  }
};

// One event loop and one pool thread, so that a blocked handler on either
// would hold up everything behind it.
class ServerBlockingTest : public ::testing::Test {
 protected:
  void start(std::size_t maxQueued) {
    BlockingPool pool;
    pool.test = [this](const Request& r) {
      bool slow = r.path.starts_with("/slow");
      // Counted when the server asks where a request belongs, before its handler runs, so a queued
      // request counts too. The counter is atomic because the test thread reads it meanwhile.
      if (slow) ++routed_;
      return slow;
    };
    pool.threads = 1;
    pool.maxQueued = maxQueued;
    server_ = std::make_unique<Server>(
        [this](const Request& r) {
          // Throws before reaching the gate, so this path never waits.
          if (r.path == "/slow/throw") throw std::runtime_error("boom");
          if (r.path.starts_with("/slow")) gate_.pass();
          Response res;
          res.setBody("answer for " + r.path);
          return res;
        },
        withPool(std::move(pool)));
    // Port 0 lets the system choose a free port, which connect() then asks the server for.
    auto listened = server_->listen("127.0.0.1", 0);
    ASSERT_TRUE(listened) << listened.error().message();
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    // Opened first, as a handler still waiting would hold the pool thread during the stop. The
    // checks below cover a start() that failed before the thread existed.
    gate_.release();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  RawClient connect() {
    auto c = RawClient::connect("127.0.0.1", server_->port());
    if (!c) throw std::runtime_error(c.error().message());
    return std::move(*c);
  }

  static std::string get(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

  // Waits until `n` requests went to the pool or were refused by it.
  bool routed(int n) {
    // 1000 rounds of 10 ms bound the wait to about ten seconds.
    for (int i = 0; i < 1000 && routed_ < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return routed_ >= n;
  }

  // Declared before the server, so it is destroyed after it; the handler refers to it.
  Gate gate_;
  std::atomic<int> routed_{0};
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(ServerBlockingTest, BlockedRequestsHoldUpNothingElse) {
  start(8);
  auto slow = connect();
  ASSERT_TRUE(slow.send(get("/slow/1")));
  // From here on the pool thread is known to be held, so the next request really meets a blocked
  // pool.
  ASSERT_TRUE(gate_.waitForWaiting(1));

  // The only loop thread is free while the pool thread waits.
  auto fast = connect();
  auto r = fast.exchange(get("/page"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "answer for /page");

  gate_.release();
  auto answered = slow.read();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->status, 200);
  EXPECT_EQ(answered->body, "answer for /slow/1");
  // The connection goes on as usual, also for the server's own answers.
  auto next = slow.exchange(get("/slow//x"));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->status, 301);
  EXPECT_EQ(next->header("Location"), "/slow/x");
}

TEST_F(ServerBlockingTest, FullQueueIsAnswered503AndTheRestStillRun) {
  // With room for one, the first request holds the thread, the second fills the queue and the
  // third is refused.
  start(1);
  auto running = connect();
  ASSERT_TRUE(running.send(get("/slow/running")));
  // The first request must have left the queue before the second is sent, or the second could be
  // the one refused.
  ASSERT_TRUE(gate_.waitForWaiting(1));
  auto queued = connect();
  ASSERT_TRUE(queued.send(get("/slow/queued")));
  ASSERT_TRUE(routed(2));

  auto refused = connect();
  auto r = refused.exchange(get("/slow/refused"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body, "");

  gate_.release();
  for (auto* c : {&running, &queued}) {
    auto answered = c->read();
    ASSERT_TRUE(answered) << answered.error().message();
    EXPECT_EQ(answered->status, 200);
  }
  // The gate is open by now, so the pool thread is free to run this; the exception becomes a 500
  // and the connection closes.
  auto failing = connect();
  auto failed = failing.exchange(get("/slow/throw"));
  ASSERT_TRUE(failed) << failed.error().message();
  EXPECT_EQ(failed->status, 500);
  EXPECT_EQ(failed->header("Connection"), "close");
}

TEST(ServerBlockingStopTest, StopsWithRequestsStillQueued) {
  Gate gate;
  BlockingPool pool;
  // Sends every request to the pool, whose one thread is held by the first to arrive.
  pool.test = [](const Request&) { return true; };
  pool.threads = 1;
  auto server = std::make_unique<Server>(
      [&](const Request&) {
        gate.pass();
        return Response(204);
      },
      withPool(std::move(pool)));
  ASSERT_TRUE(server->listen("127.0.0.1", 0));
  std::thread runner([&] { server->run(); });
  std::vector<RawClient> clients;
  for (int i = 0; i < 3; ++i) {
    auto c = RawClient::connect("127.0.0.1", server->port());
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Kept in the vector so that the connections stay open while the server stops.
    clients.push_back(std::move(*c));
  }
  ASSERT_TRUE(gate.waitForWaiting(1));
  // Stopping comes before the release: the pool thread is still held, so no other request can have
  // run yet.
  server->stop();
  gate.release();
  runner.join();
  server.reset();  // queued sessions are destroyed with the loops still there
}

}  // namespace
}  // namespace sunup::http
