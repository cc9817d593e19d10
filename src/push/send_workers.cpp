#include "push/send_workers.h"

#include <algorithm>

namespace sunup::push {

struct SendWorkers::Job {
  std::size_t count = 0;
  std::size_t next = 0;
  std::size_t released = 0;
  bool cancelled = false;
  Context::Ptr ctx;
  std::function<void(std::size_t, Release)> start;
  std::condition_variable over;

  // The context is asked too: its own callback may come after others that
  // already freed places.
  bool open() const { return !cancelled && next < count && !(ctx && ctx->cancelled()); }
  bool done() const { return released == next && !open(); }
};

SendWorkers::SendWorkers(std::size_t threads, std::size_t maxInFlight) : free_(std::max<std::size_t>(1, maxInFlight)) {
  threads = std::max<std::size_t>(1, threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

SendWorkers::~SendWorkers() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) t.join();
}

void SendWorkers::Release::operator()() const { workers_->release(job_); }

SendWorkers::Job* SendWorkers::pick() {
  for (std::size_t k = 0; k < jobs_.size(); ++k) {
    Job* j = jobs_[(turn_ + k) % jobs_.size()];
    if (j->open()) {
      turn_ = (turn_ + k + 1) % jobs_.size();
      return j;
    }
  }
  return nullptr;
}

void SendWorkers::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    Job* j = nullptr;
    ready_.wait(lock, [&] { return stop_ || (free_ > 0 && (j = pick()) != nullptr); });
    if (stop_) return;
    const std::size_t i = j->next++;
    --free_;
    lock.unlock();
    j->start(i, Release(this, j));
    lock.lock();
  }
}

void SendWorkers::release(Job* j) {
  std::lock_guard lock(mu_);
  ++free_;
  ++j->released;
  if (j->done()) j->over.notify_all();
  ready_.notify_one();
}

void SendWorkers::run(const Context::Ptr& ctx, std::size_t count, std::function<void(std::size_t, Release)> start) {
  if (count == 0) return;
  Job job;
  job.count = count;
  job.ctx = ctx;
  job.start = std::move(start);
  Context::Subscription watch;
  if (ctx) {
    watch = ctx->onCancel([this, &job] {
      std::lock_guard lock(mu_);
      job.cancelled = true;
      if (job.done()) job.over.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  jobs_.push_back(&job);
  ready_.notify_all();
  job.over.wait(lock, [&] { return job.done(); });
  jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
}

}  // namespace sunup::push
