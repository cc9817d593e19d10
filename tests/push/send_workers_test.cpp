#include "push/send_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace sunup::push {
namespace {

using Release = SendWorkers::Release;

// Releases what it is handed on a thread of its own, as an event loop does.
class Releaser {
 public:
  Releaser() : thread_([this] { loop(); }) {}
  ~Releaser() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }
  void hand(std::vector<Release> releases) {
    {
      std::lock_guard lock(mu_);
      for (auto& r : releases) queue_.push_back(std::move(r));
    }
    ready_.notify_one();
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto taken = std::exchange(queue_, {});
      lock.unlock();
      for (const auto& r : taken) r();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable ready_;
  std::vector<Release> queue_;
  bool stop_ = false;
  std::thread thread_;
};

TEST(SendWorkersTest, ACancelInTheMiddleOfBatchesStartsNothingTwiceAndKeepsEveryPlace) {
  constexpr std::size_t kPlaces = 16, kCount = 20000, kCancelAt = 1000;
  SendWorkers workers(4, kPlaces);
  Releaser releaser;
  std::vector<std::atomic<int>> starts(kCount), flushed(kCount);
  std::vector<std::vector<std::pair<std::size_t, Release>>> pending(workers.threads());
  std::atomic<std::size_t> started{0};
  auto ctx = Context::background()->child();
  workers.run(
      ctx, kCount,
      [&](std::size_t w, std::size_t i, Release release) {
        ++starts[i];
        if (++started == kCancelAt) ctx->cancel();
        pending[w].emplace_back(i, std::move(release));
      },
      nullptr,
      [&](std::size_t w) {
        std::vector<Release> releases;
        for (auto& [i, release] : std::exchange(pending[w], {})) {
          ++flushed[i];
          releases.push_back(std::move(release));
        }
        releaser.hand(std::move(releases));
      });
  for (std::size_t i = 0; i < kCount; ++i) {
    ASSERT_LE(starts[i].load(), 1) << i;
    ASSERT_EQ(flushed[i].load(), starts[i].load()) << i;
  }
  // Only items holding a place can start after the cancel.
  EXPECT_GE(started.load(), kCancelAt);
  EXPECT_LE(started.load(), kCancelAt + kPlaces);

  // Items taken but never started gave their places back: a run whose items
  // are released only once all of them hold one still gets every place.
  std::mutex mu;
  std::condition_variable full;
  std::vector<Release> held;
  bool late = false;
  std::jthread holder([&] {
    std::unique_lock lock(mu);
    full.wait_for(lock, std::chrono::seconds(60), [&] { return held.size() == kPlaces; });
    EXPECT_EQ(held.size(), kPlaces) << "places were lost to the cancelled run";
    // Whatever comes after a timeout goes at once, so the run still ends.
    late = true;
    for (const auto& r : std::exchange(held, {})) r();
  });
  std::atomic<std::size_t> second{0};
  workers.run(Context::background()->child(), kPlaces, [&](std::size_t, std::size_t, Release release) {
    ++second;
    std::lock_guard lock(mu);
    if (late) return release();
    held.push_back(std::move(release));
    if (held.size() == kPlaces) full.notify_one();
  });
  EXPECT_EQ(second.load(), kPlaces);
}

// The bound of a key moves while its items are in flight, as a push
// service's stream limit does: lowered below what is in flight, nothing
// more starts until enough are released; raised, the room is used.
TEST(SendWorkersTest, AKeysBoundIsFollowedAsItMoves) {
  auto bound = std::make_shared<std::atomic<std::size_t>>(10);
  SendWorkers workers(2, 64, 0, [&](std::string_view) { return std::shared_ptr<const std::atomic<std::size_t>>(bound); });
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Release> held;
  std::size_t inFlight = 0, limit = 10, over = 0;
  bool free = false;
  std::jthread run([&] {
    workers.run(nullptr, 200, [&](std::size_t, std::size_t, Release release) {
      std::unique_lock lock(mu);
      over += ++inFlight > limit;
      if (free) {
        --inFlight;
        lock.unlock();
        return release();
      }
      held.push_back(std::move(release));
      changed.notify_all();
    });
  });
  auto waitHeld = [&](std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return held.size() >= n; });
  };
  // Under the lock that starts take, so that the check is never behind the bound.
  auto moveTo = [&](std::size_t n, bool freeAfter = false) {
    std::vector<Release> out;
    {
      std::lock_guard lock(mu);
      bound->store(n);
      limit = n;
      free = freeAfter;
      out.swap(held);
      inFlight -= out.size();
    }
    for (const auto& r : out) r();
  };
  ASSERT_TRUE(waitHeld(10));
  moveTo(3);
  ASSERT_TRUE(waitHeld(3));
  moveTo(20);
  EXPECT_TRUE(waitHeld(20)) << "the raised bound should be used";
  moveTo(20, true);
  run.join();
  EXPECT_EQ(over, 0u);
}

}  // namespace
}  // namespace sunup::push
