#include "push/send_workers.h"

#include <algorithm>

namespace sunup::push {

struct SendWorkers::Job {
  std::size_t count = 0;
  std::size_t next = 0;
  std::size_t started = 0;
  std::size_t released = 0;
  bool cancelled = false;
  Context::Ptr ctx;
  std::function<void(std::size_t, Release)> start;
  KeyOf key;
  // Items passed over while their key was at its bound, oldest first.
  std::unordered_map<std::string, std::deque<std::size_t>> parked;
  std::size_t parkedCount = 0;
  std::condition_variable over;

  // The context is asked too: its own callback may come after others that
  // already freed places.
  bool open() const { return !cancelled && (next < count || parkedCount > 0) && !(ctx && ctx->cancelled()); }
  bool done() const { return released == started && !open(); }
};

SendWorkers::SendWorkers(std::size_t threads, std::size_t maxInFlight, std::size_t maxPerKey)
    : free_(std::max<std::size_t>(1, maxInFlight)),
      maxPerKey_(maxPerKey == 0 ? free_ : std::clamp<std::size_t>(maxPerKey, 1, free_)) {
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

void SendWorkers::Release::operator()() const { workers_->release(job_, key_); }

SendWorkers::KeyCount& SendWorkers::keyCount(std::string_view key) {
  auto it = busy_.find(key);
  if (it == busy_.end()) it = busy_.emplace(std::string(key), 0).first;
  return *it;
}

bool SendWorkers::takeFrom(Job& j, Pick& p) {
  if (!j.open()) return false;
  // Those that waited first, once their key has room again.
  for (auto it = j.parked.begin(); it != j.parked.end(); ++it) {
    KeyCount& k = keyCount(it->first);
    if (k.second >= maxPerKey_) continue;
    p = {&j, it->second.front(), &k};
    it->second.pop_front();
    --j.parkedCount;
    if (it->second.empty()) j.parked.erase(it);
    return true;
  }
  while (j.next < j.count) {
    const std::size_t i = j.next++;
    const std::string_view key = j.key ? j.key(i) : std::string_view();
    KeyCount& k = keyCount(key);
    if (k.second < maxPerKey_) {
      p = {&j, i, &k};
      return true;
    }
    j.parked[std::string(key)].push_back(i);
    ++j.parkedCount;
  }
  return false;
}

bool SendWorkers::pick(Pick& p) {
  for (std::size_t n = 0; n < jobs_.size(); ++n) {
    Job* j = jobs_[(turn_ + n) % jobs_.size()];
    if (takeFrom(*j, p)) {
      turn_ = (turn_ + n + 1) % jobs_.size();
      return true;
    }
  }
  return false;
}

void SendWorkers::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    Pick p{};
    ready_.wait(lock, [&] { return stop_ || (free_ > 0 && pick(p)); });
    if (stop_) return;
    --free_;
    ++p.key->second;
    ++p.job->started;
    lock.unlock();
    p.job->start(p.item, Release(this, p.job, p.key));
    lock.lock();
  }
}

void SendWorkers::release(Job* j, KeyCount* k) {
  {
    std::lock_guard lock(mu_);
    ++free_;
    if (--k->second == 0) busy_.erase(busy_.find(k->first));
    ++j->released;
    if (j->done()) j->over.notify_all();
  }
  // Any worker can take what this made room for, parked items included.
  ready_.notify_one();
}

void SendWorkers::run(const Context::Ptr& ctx, std::size_t count, std::function<void(std::size_t, Release)> start,
                      KeyOf key) {
  if (count == 0) return;
  Job job;
  job.count = count;
  job.ctx = ctx;
  job.start = std::move(start);
  job.key = std::move(key);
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
