#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "core/clock.h"

namespace sunup::testing {

// A clock for scheduler tests that jumps instead of waiting. Each sleep is
// recorded; it returns at once, with the clock moved to the time asked for
// (plus any lateness the test sets), while the test's budget of wake-ups
// lasts, and otherwise blocks until its context is cancelled.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_point start) : now_(start) {}

  time_point now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  bool sleepUntil(const Context& ctx, time_point t) override {
    auto wake = const_cast<Context&>(ctx).onCancel([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    const std::size_t index = sleeps_.size();
    sleeps_.push_back(t);
    cv_.notify_all();
    cv_.wait(lock, [&] { return wakes_ > 0 || ctx.cancelled(); });
    if (ctx.cancelled()) return true;
    --wakes_;
    now_ = std::max(now_, t) + (lateness_ ? lateness_(index) : time_point::duration::zero());
    return false;
  }

  // Lets `n` more sleeps return.
  void allowWakes(int n) {
    std::lock_guard lock(mu_);
    wakes_ += n;
    cv_.notify_all();
  }

  // How late the clock stands when sleep number `index` (from 0) returns:
  // a process held up past its wake-up time.
  void setLateness(std::function<time_point::duration(std::size_t index)> f) {
    std::lock_guard lock(mu_);
    lateness_ = std::move(f);
  }

  // The times asked for so far, once there are at least `n` of them (or
  // after `limit`, with fewer).
  std::vector<time_point> waitForSleeps(std::size_t n, std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return sleeps_.size() >= n; });
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  time_point now_;
  int wakes_ = 0;
  std::vector<time_point> sleeps_;
  std::function<time_point::duration(std::size_t)> lateness_;
};

}  // namespace sunup::testing
