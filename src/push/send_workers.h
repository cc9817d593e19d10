#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/context.h"

namespace sunup::push {

// A fixed set of threads that start the items of any number of jobs, one
// job per caller, taking turns between the jobs, with one bound on items
// started and not yet released across all of them, and a smaller one per
// key (a push service's origin), so that items of one key that never end
// cannot hold every place. An item holds its place from just before `start`
// runs until its Release is called, so the work a start makes (an encrypted
// message) exists only for items in flight. Items whose key is at its bound
// wait, in order, while later items of other keys go ahead.
//
// Thread-safe.
class SendWorkers {
 public:
  // maxPerKey 0 (or above maxInFlight) leaves keys unbounded.
  SendWorkers(std::size_t threads, std::size_t maxInFlight, std::size_t maxPerKey = 0);
  ~SendWorkers();
  SendWorkers(const SendWorkers&) = delete;
  SendWorkers& operator=(const SendWorkers&) = delete;

  struct Job;
  // Looks keys up by string_view, without a copy per item.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using KeyCounts = std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>>;
  using KeyCount = KeyCounts::value_type;
  // Call exactly once per started item, from any thread.
  class Release {
   public:
    void operator()() const;

   private:
    friend class SendWorkers;
    Release(SendWorkers* w, Job* j, KeyCount* k) : workers_(w), job_(j), key_(k) {}
    SendWorkers* workers_;
    Job* job_;
    KeyCount* key_;
  };

  // The key of item i; read under the workers' lock, so cheap, and stable
  // while the job runs.
  using KeyOf = std::function<std::string_view(std::size_t)>;

  // Runs start(0) … start(count - 1) on the workers and returns when every
  // started item is released. Once `ctx` is cancelled no more items start.
  // Without `key`, every item has the same one.
  void run(const Context::Ptr& ctx, std::size_t count, std::function<void(std::size_t, Release)> start,
           KeyOf key = nullptr);

  std::size_t threads() const { return threads_.size(); }

 private:
  struct Pick {
    Job* job;
    std::size_t item;
    KeyCount* key;
  };
  void work();
  void release(Job* j, KeyCount* k);
  bool pick(Pick& p);
  bool takeFrom(Job& j, Pick& p);
  KeyCount& keyCount(std::string_view key);

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job*> jobs_;  // guarded by mu_, as is everything below
  std::size_t free_;
  const std::size_t maxPerKey_;
  // Items in flight by key, over every job; an entry goes with its last item.
  KeyCounts busy_;
  std::size_t turn_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace sunup::push
