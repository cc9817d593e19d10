#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "storage/coordination.h"

namespace sunup::replicas {

// A run claim this replica won, kept while the run's work goes on: renewed
// every third of the lease on a thread of its own, and watched by another
// so that the work stops before the lease can end even while a renewal
// hangs. The lease is the database's, so this replica cannot know when it
// ends there; it only knows that it began after the renewal (or the claim)
// was sent, and takes the claim as its own until two thirds of the lease
// after that, on the steady clock: the third left over covers a clock that
// runs slow and the work that is in flight when it stops.
//
// Safe for concurrent use: finish() and release() may race, and the first
// one wins. Destroying a lease that was neither finished nor released
// releases it.
class RunLease {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // `claimedAt`: when the claimRun call that won the run was sent.
  // `parent`: the work's own context; cancelling it does not give up the
  // claim. Starts renewing at once.
  RunLease(const Context::Ptr& parent, storage::Coordination& coordination, storage::RunKey run,
           std::string holder, std::chrono::seconds lease, SteadyClock::time_point claimedAt);
  ~RunLease();
  RunLease(const RunLease&) = delete;
  RunLease& operator=(const RunLease&) = delete;

  const storage::RunKey& run() const { return run_; }

  // For the work done under the claim: cancelled once it may no longer be
  // this replica's (a renewal said so, or none succeeded in time), on
  // finish() and release(), and with the parent.
  const Context::Ptr& context() const { return ctx_; }

  // Whether the claim is surely still this replica's: neither lost, nor
  // over, nor past its deadline now. Checked right before a step that
  // another holder must not see twice (storing the summary).
  bool held() const;

  // Marks the run's summary stored, so that a holder taking over goes
  // straight to the delivery. False when the claim is no longer held.
  Result<bool> markStored();

  // Stops renewing and ends the claim: the run is done and stays done
  // (finish), or is given back for another replica to take at once
  // (release). False, or nothing done, when the claim had already ended.
  Result<bool> finish();
  Result<void> release();

 private:
  enum class State { holding, lost, ended };

  void renewLoop();
  void watchLoop();
  // Ends the claim here and joins the threads; true for the one caller
  // that ended it, which then tells the database.
  bool end();
  // The claim is no longer surely ours: the work is cancelled.
  void lose(std::string_view why);
  bool markLost() REQUIRES(mutex_);
  void announceLoss(std::string_view why);

  const storage::RunKey run_;
  const std::string holder_;
  const std::chrono::seconds lease_;
  storage::Coordination& coordination_;
  const Context::Ptr ctx_;

  mutable Mutex mutex_;
  CondVar changed_;
  State state_ GUARDED_BY(mutex_) = State::holding;
  // Two thirds of the lease after the last successful renewal was sent.
  SteadyClock::time_point deadline_ GUARDED_BY(mutex_);
  std::thread renewer_;
  std::thread watcher_;
};

}  // namespace sunup::replicas
