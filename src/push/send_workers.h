#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.h"

namespace sunup::push {

// A fixed set of threads that start the items of any number of jobs, one
// job per caller, taking turns between the jobs, with one bound on items
// started and not yet released across all of them. An item holds its place
// from just before `start` runs until its Release is called, so the work a
// start makes (an encrypted message) exists only for items in flight.
//
// Thread-safe.
class SendWorkers {
 public:
  SendWorkers(std::size_t threads, std::size_t maxInFlight);
  ~SendWorkers();
  SendWorkers(const SendWorkers&) = delete;
  SendWorkers& operator=(const SendWorkers&) = delete;

  struct Job;
  // Call exactly once per started item, from any thread.
  class Release {
   public:
    void operator()() const;

   private:
    friend class SendWorkers;
    Release(SendWorkers* w, Job* j) : workers_(w), job_(j) {}
    SendWorkers* workers_;
    Job* job_;
  };

  // Runs start(0) … start(count - 1) on the workers and returns when every
  // started item is released. Once `ctx` is cancelled no more items start.
  void run(const Context::Ptr& ctx, std::size_t count, std::function<void(std::size_t, Release)> start);

  std::size_t threads() const { return threads_.size(); }

 private:
  void work();
  void release(Job* j);
  Job* pick();

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Job*> jobs_;  // guarded by mu_, as is everything below
  std::size_t free_;
  std::size_t turn_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace sunup::push
