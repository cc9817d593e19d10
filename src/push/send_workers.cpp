#include "push/send_workers.h"

#include <linux/futex.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/thread_name.h"

namespace sunup::push {
namespace {

// std::atomic::wait spins with sched_yield before it sleeps; a worker with
// nothing to take would burn that on every wait, and the kernel's futex
// alone wakes it as soon.
static_assert(sizeof(std::atomic<unsigned>) == sizeof(int));

void sleepWhile(std::atomic<unsigned>& word, unsigned seen) {
  // Returns at once when the word has moved on; a spurious return only
  // makes the worker look again.
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, static_cast<int>(seen), nullptr, nullptr, 0);
}

void wake(std::atomic<unsigned>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace

struct SendWorkers::Job {
  std::size_t count = 0;
  std::size_t next = 0;  // guarded by the workers' mu_, as are parked and inHand
  // Written under mu_ only, read by releases.
  std::atomic<std::size_t> started{0};
  std::atomic<std::size_t> released{0};
  // Batches taken whose worker has not come back for more.
  std::size_t inHand = 0;
  std::atomic<bool> cancelled{false};
  Context::Ptr ctx;
  Start start;
  KeyOf key;
  Flush flush;
  // Items passed over while their key was at its bound, oldest first.
  std::unordered_map<std::string, std::deque<std::size_t>, KeyHash, std::equal_to<>> parked;
  std::size_t parkedCount = 0;
  // Nothing more will start: with mu_.
  CondVar closed;
  // Every started item released: with overMu, which releases take only
  // for the last item in flight.
  Mutex overMu;
  CondVar over;

  // The context is asked too: its own callback may come after others that
  // already freed places.
  bool cancelledNow() const { return cancelled || (ctx && ctx->cancelled()); }
  bool open() const { return !cancelledNow() && (next < count || parkedCount > 0); }
  bool startsOver() const { return !open() && inHand == 0; }
};

SendWorkers::SendWorkers(std::size_t threads, std::size_t maxInFlight, std::size_t maxPerKey, BoundOf boundOf,
                         int niceness)
    : capacity_(std::max<std::size_t>(1, maxInFlight)),
      free_(capacity_),
      maxPerKey_(maxPerKey == 0 ? capacity_ : std::clamp<std::size_t>(maxPerKey, 1, capacity_)),
      boundOf_(std::move(boundOf)),
      niceness_(niceness) {
  threads = std::max<std::size_t>(1, threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this, i] { work(i); });
}

SendWorkers::~SendWorkers() {
  {
    MutexLock lock(mu_);
    stop_ = true;
  }
  wakeAll();
  for (auto& t : threads_) t.join();
}

// Everything that touches the workers comes before the job's count: once
// that reaches what was started, the run may return and the workers go.
void SendWorkers::Release::operator()() const {
  SendWorkers& w = *workers_;
  const std::size_t limit = w.limitOf(key_->second);
  const std::size_t busy = key_->second.busy.fetch_sub(1) - 1;
  // None while a lowered bound is still above what is in flight.
  const std::size_t keyLeft = limit > busy ? limit - busy : 0;
  const std::size_t left = w.free_.fetch_add(1) + 1;
  // Woken for less than a batch, a worker would mostly find the places
  // taken already; but the first place after none must wake one, as
  // others may be held for long.
  const bool batch = left >= std::min(kBatch, w.capacity_) && keyLeft >= std::min(kBatch, limit);
  if (batch || left == 1 || keyLeft == 1) w.wakeOne();
  Job& j = *job_;
  if (j.released.fetch_add(1) + 1 == j.started.load()) {
    MutexLock lock(j.overMu);
    j.over.notifyAll();
  }
}

void SendWorkers::wakeOne() {
  wakes_.fetch_add(1);
  if (sleeping_.load() > 0) wake(wakes_, 1);
}

void SendWorkers::wakeAll() {
  wakes_.fetch_add(1);
  wake(wakes_, INT_MAX);
}

SendWorkers::KeyCount& SendWorkers::keyCount(std::string_view key) {
  auto it = busy_.find(key);
  if (it != busy_.end()) return *it;
  // Keys come from outside; only those in flight need an entry.
  if (busy_.size() >= 2 * capacity_)
    std::erase_if(busy_, [](const KeyCount& k) { return k.second.busy.load() == 0; });
  KeyCount& k = *busy_.try_emplace(std::string(key)).first;
  if (boundOf_) k.second.bound = boundOf_(key);
  return k;
}

std::size_t SendWorkers::limitOf(const KeyState& k) const {
  if (!k.bound) return maxPerKey_;
  return std::clamp<std::size_t>(k.bound->load(std::memory_order_relaxed), 1, maxPerKey_);
}

bool SendWorkers::takeFrom(Job& j, Pick& p) {
  if (!j.open()) return false;
  // Those that waited first, once their key has room again.
  for (auto it = j.parked.begin(); it != j.parked.end(); ++it) {
    KeyCount& k = keyCount(it->first);
    if (k.second.busy.load() >= limitOf(k.second)) continue;
    p = {it->second.front(), &k};
    it->second.pop_front();
    --j.parkedCount;
    if (it->second.empty()) j.parked.erase(it);
    return true;
  }
  while (j.next < j.count) {
    const std::size_t i = j.next++;
    const std::string_view key = j.key ? j.key(i) : std::string_view();
    KeyCount& k = keyCount(key);
    if (k.second.busy.load() < limitOf(k.second)) {
      p = {i, &k};
      return true;
    }
    auto parked = j.parked.find(key);
    if (parked == j.parked.end()) parked = j.parked.emplace(std::string(key), std::deque<std::size_t>()).first;
    parked->second.push_back(i);
    ++j.parkedCount;
  }
  return false;
}

bool SendWorkers::takeBatch(std::shared_ptr<Job>& job, std::vector<Pick>& batch) {
  for (std::size_t n = 0; n < jobs_.size() && free_.load() > 0; ++n) {
    const std::size_t at = (turn_ + n) % jobs_.size();
    Job& j = *jobs_[at];
    Pick p{};
    // Only workers take places, and only under mu_: the check holds.
    while (batch.size() < kBatch && free_.load() > 0 && takeFrom(j, p)) {
      free_.fetch_sub(1);
      p.key->second.busy.fetch_add(1);
      j.started.fetch_add(1);
      batch.push_back(p);
    }
    if (!batch.empty()) {
      job = jobs_[at];
      ++j.inHand;
      turn_ = (at + 1) % jobs_.size();
      return true;
    }
  }
  return false;
}

// Items of a batch taken after its job was cancelled: never started.
void SendWorkers::giveBack(Job& j, const std::vector<Pick>& batch, std::size_t from) {
  for (std::size_t n = from; n < batch.size(); ++n) {
    batch[n].key->second.busy.fetch_sub(1);
    free_.fetch_add(1);
    j.started.fetch_sub(1);
  }
}

void SendWorkers::work(std::size_t worker) {
  nameThisThread("push-worker-" + std::to_string(worker));
  // Linux gives each thread a nice value of its own.
  if (niceness_ > 0 && setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceness_) != 0 && worker == 0)
    log::warn("push workers keep their priority", {{"error", std::string(std::strerror(errno))}});
  std::vector<Pick> batch;
  batch.reserve(kBatch);
  std::shared_ptr<Job> job;
  for (;;) {
    // Read before looking: a wake after this makes the wait below return.
    const unsigned seen = wakes_.load();
    {
      MutexLock lock(mu_);
      if (job) {
        --job->inHand;
        if (job->startsOver()) job->closed.notifyAll();
        job.reset();
      }
      if (stop_) return;
      takeBatch(job, batch);
    }
    if (batch.empty()) {
      sleeping_.fetch_add(1);
      sleepWhile(wakes_, seen);
      sleeping_.fetch_sub(1);
      continue;
    }
    std::size_t n = 0;
    for (; n < batch.size() && !job->cancelledNow(); ++n)
      job->start(worker, batch[n].item, Release(this, job, batch[n].key));
    if (n < batch.size()) {
      {
        MutexLock lock(mu_);
        giveBack(*job, batch, n);
      }
      wakeAll();
    }
    if (job->flush) job->flush(worker);
    batch.clear();
  }
}

void SendWorkers::run(const Context::Ptr& ctx, std::size_t count, Start start, KeyOf key, Flush flush) {
  if (count == 0) return;
  auto job = std::make_shared<Job>();
  job->count = count;
  job->ctx = ctx;
  job->start = std::move(start);
  job->key = std::move(key);
  job->flush = std::move(flush);
  Context::Subscription watch;
  if (ctx) {
    watch = ctx->onCancel([this, j = job.get()] {
      MutexLock lock(mu_);
      j->cancelled = true;
      j->closed.notifyAll();
    });
  }
  {
    MutexLock lock(mu_);
    jobs_.push_back(job);
    wakeAll();
    while (!job->startsOver()) job->closed.wait(lock);
    jobs_.erase(std::find(jobs_.begin(), jobs_.end(), job));
  }
  // Nothing starts any more, so the count to wait for is fixed.
  MutexLock lock(job->overMu);
  while (job->released.load() != job->started.load()) job->over.wait(lock);
}

}  // namespace sunup::push
