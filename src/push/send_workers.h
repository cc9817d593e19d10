#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/mutex.h"

namespace sunup::push {

// A fixed set of threads that start the items of any number of jobs, one
// job per caller, taking turns between the jobs, with one bound on items
// started and not yet released across all of them, and a smaller one per
// key (a push service's origin), so that items of one key that never end
// cannot hold every place. An item holds its place from just before `start`
// runs until its Release is called, so the work a start makes (an encrypted
// message) exists only for items in flight. Items whose key is at its bound
// wait, in order, while later items of other keys go ahead. A key's bound
// may move while items run (the places a push service gives): below the
// items in flight, nothing more of it starts until enough are released.
//
// A worker takes a few items of one job at a time and, once it has started
// them, calls the job's `flush`, so that what the starts made can be handed
// on together. Releases take no lock: they come from event loops, which
// must not wait for the workers.
//
// Thread-safe.
class SendWorkers {
 public:
  // A key's bound as it is now, read at every item; null leaves the key at
  // maxPerKey. Asked once when a key is first met (and again after its
  // entry was swept), under the workers' lock: it must not call back.
  using BoundOf = std::function<std::shared_ptr<const std::atomic<std::size_t>>(std::string_view key)>;

  // maxPerKey 0 (or above maxInFlight) leaves keys unbounded but for what
  // `boundOf` says.
  // `niceness` above 0 runs the threads at that lower priority
  // (setpriority), so that whatever else the process serves goes first.
  SendWorkers(std::size_t threads, std::size_t maxInFlight, std::size_t maxPerKey = 0, BoundOf boundOf = nullptr,
              int niceness = 0);
  ~SendWorkers();
  SendWorkers(const SendWorkers&) = delete;
  SendWorkers& operator=(const SendWorkers&) = delete;

  struct Job;
  // Looks keys up by string_view, without a copy per item.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct KeyState {
    std::atomic<std::size_t> busy{0};
    std::shared_ptr<const std::atomic<std::size_t>> bound;
  };
  using KeyCounts = std::unordered_map<std::string, KeyState, KeyHash, std::equal_to<>>;
  using KeyCount = KeyCounts::value_type;
  // Call exactly once per started item, from any thread.
  class Release {
   public:
    void operator()() const;

   private:
    friend class SendWorkers;
    Release(SendWorkers* w, std::shared_ptr<Job> j, KeyCount* k) : workers_(w), job_(std::move(j)), key_(k) {}
    SendWorkers* workers_;
    // Shared: the last release may still be finishing when its job's run
    // returns.
    std::shared_ptr<Job> job_;
    KeyCount* key_;
  };

  // The key of item i; read under the workers' lock, so cheap, and stable
  // while the job runs.
  using KeyOf = std::function<std::string_view(std::size_t)>;
  // `worker` (0 … threads() - 1) names the thread, for state of its own.
  using Start = std::function<void(std::size_t worker, std::size_t item, Release)>;
  using Flush = std::function<void(std::size_t worker)>;

  // Runs start(w, 0, …) … start(w, count - 1, …) on the workers and returns
  // when every started item is released. After the items it took at once,
  // a worker calls flush(w), when given. Once `ctx` is cancelled no more
  // items start. Without `key`, every item has the same one.
  void run(const Context::Ptr& ctx, std::size_t count, Start start, KeyOf key = nullptr, Flush flush = nullptr)
      EXCLUDES(mu_);

  std::size_t threads() const { return threads_.size(); }

  // The most items one worker takes at once.
  static constexpr std::size_t kBatch = 8;

 private:
  struct Pick {
    std::size_t item;
    KeyCount* key;
  };
  void work(std::size_t worker) EXCLUDES(mu_);
  // The fields of a Job that its comment says mu_ guards are touched only
  // by these, and by work() and run() while they hold it.
  bool takeBatch(std::shared_ptr<Job>& job, std::vector<Pick>& batch) REQUIRES(mu_);
  bool takeFrom(Job& j, Pick& p) REQUIRES(mu_);
  KeyCount& keyCount(std::string_view key) REQUIRES(mu_);
  std::size_t limitOf(const KeyState& k) const;
  void giveBack(Job& j, const std::vector<Pick>& batch, std::size_t from) REQUIRES(mu_);
  void wakeOne();
  void wakeAll();
  void notifyIfDone(Job& j);

  Mutex mu_;
  std::deque<std::shared_ptr<Job>> jobs_ GUARDED_BY(mu_);
  const std::size_t capacity_;
  // Places left; taken under mu_, given back by releases without it.
  std::atomic<std::size_t> free_;
  const std::size_t maxPerKey_;
  const BoundOf boundOf_;
  const int niceness_;
  // Items in flight by key, over every job; entries whose count is 0 are
  // swept while the map grows. The map's shape is guarded; the counts in
  // it are atomic, as releases change them without the lock.
  KeyCounts busy_ GUARDED_BY(mu_);
  std::size_t turn_ GUARDED_BY(mu_) = 0;
  bool stop_ GUARDED_BY(mu_) = false;
  // Bumped by whatever may let a worker take more; idle workers wait on it.
  std::atomic<unsigned> wakes_{0};
  std::atomic<int> sleeping_{0};
  std::vector<std::thread> threads_;
};

}  // namespace sunup::push
