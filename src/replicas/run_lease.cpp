/*
 * Keeps a won claim alive with two threads that share state_ and deadline_ under one mutex. The
 * renewer extends the deadline after each successful renewal, and the watcher cancels the work
 * when the deadline passes. State moves from holding to lost or ended, and from lost to ended,
 * never back. Whoever makes the change to lost also announces it, so a loss is logged once.
 */
#include "replicas/run_lease.h"

#include <algorithm>
#include <system_error>

#include "core/log.h"
#include "core/thread_name.h"

namespace sunup::replicas {
namespace {

using std::chrono::milliseconds;

milliseconds thirdOf(std::chrono::seconds lease) {
  return std::chrono::duration_cast<milliseconds>(lease) / 3;
}

// A renewal that failed is tried again soon, a few times before the
// deadline, without hammering a store that is down.
milliseconds retryAfter(std::chrono::seconds lease) {
  // For a lease of 30 seconds this is 10000 / 4 = 2500 ms; for 3 seconds it is the floor of 250
  // ms.
  return std::max(milliseconds(250), thirdOf(lease) / 4);
}

}  // namespace

RunLease::RunLease(const Context::Ptr& parent, storage::Coordination& coordination, storage::RunKey run,
                   std::string holder, std::chrono::seconds lease, SteadyClock::time_point claimedAt)
    : run_(std::move(run)),
      holder_(std::move(holder)),
      lease_(lease),
      coordination_(coordination),
      ctx_(parent->child()) {
  {
    MutexLock lock(mutex_);
    deadline_ = claimedAt + 2 * thirdOf(lease_);
  }
  try {
    renewer_ = std::thread([this] { renewLoop(); });
    watcher_ = std::thread([this] { watchLoop(); });
  } catch (const std::system_error&) {
    // If the second thread fails to start, the first is already running and must be joined, since
    // destroying a joinable std::thread terminates the process. The caller still has to release
    // the claim in the database.
    end();
    throw;
  }
}

RunLease::~RunLease() {
  if (auto released = release(); !released) {
    log::warn("unable to release the run", {{"location", run_.location}, {"day", run_.day}, {"error", released.error()}});
  }
}

bool RunLease::held() const {
  MutexLock lock(mutex_);
  // The clock is checked as well because the watcher may wake a little after the deadline.
  return state_ == State::holding && SteadyClock::now() < deadline_;
}

Result<bool> RunLease::markStored() {
  if (!held()) return false;
  auto marked = coordination_.markStored(run_, holder_);
  if (!marked) return fail(marked.error().wrap("failed to mark the run's summary stored"));
  if (!*marked) lose("another replica took it over");
  return *marked;
}

Result<bool> RunLease::finish() {
  // A lost claim can still be ended, so the database is asked even then and decides by the
  // holder's id.
  if (!end()) return false;
  auto finished = coordination_.finishRun(run_, holder_);
  ctx_->cancel();
  if (!finished) return fail(finished.error().wrap("failed to finish the run"));
  return *finished;
}

Result<void> RunLease::release() {
  if (!end()) return {};
  // The work hears first, so that nothing of it follows another holder's.
  ctx_->cancel();
  auto released = coordination_.releaseRun(run_, holder_);
  if (!released) return fail(released.error().wrap("failed to release the run"));
  return {};
}

bool RunLease::end() {
  {
    MutexLock lock(mutex_);
    if (state_ == State::ended) return false;
    state_ = State::ended;
    changed_.notifyAll();
  }
  // Joining lets a renewal in flight complete, so none can follow the finish or release. It must
  // happen outside the mutex, which both threads need, and never on either of those threads.
  if (renewer_.joinable()) renewer_.join();
  if (watcher_.joinable()) watcher_.join();
  return true;
}

void RunLease::lose(std::string_view why) {
  bool lost = false;
  {
    MutexLock lock(mutex_);
    lost = markLost();
  }
  if (lost) announceLoss(why);
}

bool RunLease::markLost() {
  if (state_ != State::holding) return false;
  state_ = State::lost;
  changed_.notifyAll();
  return true;
}

void RunLease::announceLoss(std::string_view why) {
  // Said before the work hears, so that the line comes before what it did.
  log::warn("stopped the run: " + std::string(why), {{"location", run_.location}, {"day", run_.day}});
  ctx_->cancel();
}

void RunLease::renewLoop() {
  nameThisThread("run-renewal");
  const auto third = thirdOf(lease_);
  SteadyClock::time_point next;
  {
    MutexLock lock(mutex_);
    // With a 30 second lease the deadline is 20 seconds after the claim was sent, so the first
    // renewal is due at 10.
    next = deadline_ - third;
  }
  for (;;) {
    {
      MutexLock lock(mutex_);
      while (state_ == State::holding && SteadyClock::now() < next) changed_.waitUntil(lock, next);
      if (state_ != State::holding) return;
    }
    const auto sent = SteadyClock::now();
    auto renewed = coordination_.renewRun(run_, holder_, lease_);
    if (!renewed) {
      log::warn("unable to renew the run", {{"location", run_.location}, {"day", run_.day}, {"error", renewed.error()}});
      // The deadline is left alone, so repeated failures end with the watcher stopping the work.
      next = SteadyClock::now() + retryAfter(lease_);
      continue;
    }
    if (!*renewed) {
      lose("another replica took it over");
      return;
    }
    MutexLock lock(mutex_);
    // The deadline never moves back. If the claim was lost meanwhile, moving it revives nothing,
    // as state_ stays lost.
    deadline_ = std::max(deadline_, sent + 2 * third);
    next = sent + third;
    changed_.notifyAll();
  }
}

void RunLease::watchLoop() {
  nameThisThread("run-deadline");
  {
    MutexLock lock(mutex_);
    for (;;) {
      if (state_ != State::holding) return;
      if (SteadyClock::now() >= deadline_) break;
      changed_.waitUntil(lock, deadline_);
    }
    // Under the same lock as the check: a renewal that lands now is late.
    markLost();
  }
  // Logging and cancelling are done after the mutex is let go, so callbacks on the context may
  // call held().
  announceLoss("its lease could not be renewed");
}

}  // namespace sunup::replicas
