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

}  // namespace
}  // namespace sunup::push
