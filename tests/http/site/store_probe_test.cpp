/*
 * Checks that a StoreProbe gives up on a store that does not answer and that concurrent checks do
 * not ping the store side by side. HeldStore keeps each ping waiting on a condition variable until
 * open() chooses its result, so the test, not timing, decides when an answer comes. The usual
 * order is to start the checks, call waitBegun() so that a ping is known to be inside the store,
 * and then open it.
 */
#include "http/site/store_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace sunup::http {
namespace {

// A store whose pings wait until the test lets them answer, and which
// notes how many ran and how many ran at once.
class HeldStore {
 public:
  Result<void> ping() {
    const int now = ++running_;
    int seen = mostAtOnce_.load();
    // Raises the maximum without a lock. A failed exchange reloads seen, so the loop ends once
    // another thread has stored a value at least as high as now.
    while (now > seen && !mostAtOnce_.compare_exchange_weak(seen, now)) {
    }
    MutexLock lock(mu_);
    ++begun_;
    begunChanged_.notifyAll();
    while (!open_) released_.wait(lock);
    --running_;
    if (failing_) return fail("connection refused", ErrorKind::unavailable);
    return {};
  }
  void open(bool failing) {
    MutexLock lock(mu_);
    open_ = true;
    failing_ = failing;
    released_.notifyAll();
  }
  void waitBegun(int n) {
    MutexLock lock(mu_);
    while (begun_ < n) begunChanged_.wait(lock);
  }
  int begun() {
    MutexLock lock(mu_);
    return begun_;
  }
  int mostAtOnce() const { return mostAtOnce_; }

 private:
  Mutex mu_;
  CondVar released_, begunChanged_;
  bool open_ GUARDED_BY(mu_) = false;
  bool failing_ GUARDED_BY(mu_) = false;
  int begun_ GUARDED_BY(mu_) = 0;
  std::atomic<int> running_{0}, mostAtOnce_{0};
};

TEST(StoreProbeTest, AStoreThatDoesNotAnswerIsReportedWithinTheBound) {
  HeldStore store;
  StoreProbe probe([&] { return store.ping(); }, std::chrono::milliseconds(50));
  auto r = probe.check();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "no answer within 50 ms");
  EXPECT_EQ(r.error().kind(), ErrorKind::timeout);
  // Releases a ping that may still be waiting in the store after check() has timed out, since it
  // uses store by reference.
  store.open(true);
}

TEST(StoreProbeTest, ChecksShareOnePingAtATimeAndEachSeesAFreshOne) {
  HeldStore store;
  StoreProbe probe([&] { return store.ping(); }, std::chrono::seconds(30));
  std::vector<std::thread> checks;
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i)
    checks.emplace_back([&] {
      auto r = probe.check();
      if (!r && r.error().message() == "connection refused") ++refused;
    });
  store.waitBegun(1);
  store.open(true);
  for (auto& t : checks) t.join();
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(store.mostAtOnce(), 1);
  EXPECT_LE(store.begun(), 8);

  // The store is back: the next check is not answered from the last ping.
  store.open(false);
  EXPECT_TRUE(probe.check().has_value());
}

}  // namespace
}  // namespace sunup::http
