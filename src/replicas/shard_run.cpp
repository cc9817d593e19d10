/*
 * Sends one claimed shard while keeping its lease alive, and decides how the shard is left. run
 * reads the rows, then starts two threads: one hands them to the sender, whose answers update the
 * progress, the other writes that progress to the database and deletes expired subscriptions. The
 * calling thread waits for the sending to end, the lease to run out or a stop, then joins both and
 * finishes, releases or leaves the shard. The threads share the state under mu_ and wake each
 * other through changed_; rows_ and sendable_ are read without the lock because they are filled
 * before the threads start.
 */
#include "replicas/shard_run.h"

#include <algorithm>
#include <cstdint>
#include <thread>

#include "core/log.h"
#include "core/thread_name.h"
#include "push/summary_delivery.h"

namespace sunup::replicas {
namespace {

using SteadyClock = std::chrono::steady_clock;

std::chrono::milliseconds share(std::chrono::seconds lease, int numerator, int denominator) {
  return std::chrono::milliseconds(lease) * numerator / denominator;
}

// A renewal that failed is tried again this much sooner than the next due
// one, so that a short outage of the database does not cost the lease.
std::chrono::milliseconds retryAfterFailure(std::chrono::seconds lease) {
  // With a lease of 30 s, calls that fail at once and no progress step in between, renewals are
  // tried at 10, 13, 16 and 19 s before the holder gives up at 20 s. The floor keeps a zero lease
  // from retrying without pause.
  return std::max<std::chrono::milliseconds>(share(lease, 1, 10), std::chrono::milliseconds(100));
}

Metrics::PushResult resultOf(const Result<push::PushSender::Outcome>& outcome) {
  if (!outcome) return Metrics::PushResult::failed;
  return *outcome == push::PushSender::Outcome::gone ? Metrics::PushResult::gone : Metrics::PushResult::sent;
}

std::int64_t number(std::uint64_t n) { return static_cast<std::int64_t>(n); }

// Every line about a shard names it the same way.
void warnAbout(const storage::ShardClaim& shard, std::string_view message, const Error* error = nullptr) {
  if (error) {
    log::warn(message, {{"delivery", shard.deliveryId}, {"shard", number(shard.shard)},
                        {"location", shard.location}, {"error", *error}});
  } else {
    log::warn(message, {{"delivery", shard.deliveryId}, {"shard", number(shard.shard)},
                        {"location", shard.location}});
  }
}

}  // namespace

ShardRun::ShardRun(const ShardRunSetting& setting, storage::ShardClaim claim,
                   SteadyClock::time_point claimedAt)
    : setting_(setting),
      claim_(std::move(claim)),
      ownDeadline_(claimedAt + share(setting.lease, 2, 3)),
      nextRenewal_(claimedAt + share(setting.lease, 1, 3)) {}

void ShardRun::stopBy(SteadyClock::time_point deadline) {
  {
    MutexLock lock(mu_);
    if (!stopBy_ || deadline < *stopBy_) stopBy_ = deadline;
  }
  changed_.notifyAll();
}

ShardRun::End ShardRun::run(const Context::Ptr& parent) {
  // No rows are read yet, so the shard goes back with the progress it was claimed with.
  if (parent->cancelled()) return conclude(Verdict::stopped);
  auto rows = readShardRows(setting_.coordination, claim_, setting_.endpoints);
  if (!rows) {
    // Left to its lease: whoever claims it next tries again.
    warnAbout(claim_, "unable to send a shard", &rows.error());
    return End::failed;
  }
  if (!takeRows(std::move(*rows))) {
    warnAbout(claim_, "stopped sending a shard: its lease could not be renewed");
    return conclude(Verdict::lost);
  }
  // A child, so that giving up this shard cancels its messages and not the parent's other work.
  const auto ctx = parent->child();
  std::thread sending([this, ctx] { send(ctx); });
  std::thread renewing([this] { renewUntilEnd(); });
  const Verdict verdict = awaitVerdict();
  if (verdict != Verdict::sent) ctx->cancel();
  if (verdict == Verdict::lost) warnAbout(claim_, "stopped sending a shard: its lease could not be renewed");
  // The renewing thread keeps recording while the sending winds down. Only then is it told to
  // leave, so that conclude finds neither thread still at work on the shard.
  sending.join();
  {
    MutexLock lock(mu_);
    ending_ = true;
  }
  changed_.notifyAll();
  renewing.join();
  return conclude(verdict);
}

void ShardRun::send(const Context::Ptr& ctx) {
  nameThisThread("shard-send");
  const auto city = setting_.locations.find(claim_.location);
  const date::time_zone* zone = city == setting_.locations.end() ? nullptr : city->second->tz;
  // Read when the sending starts, so that a shard taken over late in the
  // day lives no longer than the day.
  const push::Delivery delivery = push::summaryDelivery(claim_.location, zone, setting_.now());
  // The sender counts only the rows sent to: with row 1 of four unreadable, sendable_ is {0, 2, 3}
  // and k = 1 means row 2.
  setting_.sender.sendAll(
      ctx, sendable_.size(),
      [this](std::size_t k) -> const push::RegisteredSubscription& { return *rows_[sendable_[k]].registration; },
      claim_.payload, delivery,
      [this](std::size_t k, Result<push::PushSender::Outcome> outcome) { answered(sendable_[k], outcome); });
  {
    MutexLock lock(mu_);
    sendingOver_ = true;
  }
  changed_.notifyAll();
}

void ShardRun::answered(std::size_t row, const Result<push::PushSender::Outcome>& outcome) {
  // Ended by a stop before its answer came: not done, so whoever sends the
  // shard next sends it again.
  if (!outcome && outcome.error().is(ErrorKind::cancelled)) return;
  if (setting_.metrics) setting_.metrics->pushAnswered(resultOf(outcome));
  if (!outcome) {
    log::warn("unable to send web push to subscription",
              {{"id", rows_[row].id}, {"location", claim_.location}, {"error", outcome.error()}});
  }
  bool due = false;
  {
    MutexLock lock(mu_);
    // Removing touches the database: not on the sender's threads.
    if (outcome && *outcome == push::PushSender::Outcome::gone) gone_.push_back(row);
    // A failed or expired row is done as well: the progress passes it, and a taker does not send
    // it again.
    done_.markDone(row);
    // True for one answer of a step, so the renewing thread is notified once; nextStep compares
    // with >= because more answers may follow before it looks.
    due = ++answers_ - answersAtStep_ == setting_.progressEvery;
  }
  if (due) changed_.notifyAll();
}

bool ShardRun::takeRows(std::vector<ShardRow> rows) {
  rows_ = std::move(rows);
  MutexLock lock(mu_);
  done_ = ContiguousDone(rows_.size());
  for (std::size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].registration) {
      sendable_.push_back(i);
    } else {
      // No answer will come for this row: left undone, it would hold the reach back and the shard
      // could never finish.
      done_.markDone(i);
    }
  }
  // Reading took what the lease can be trusted for: nothing may start.
  return SteadyClock::now() < ownDeadline_;
}

ShardRun::Verdict ShardRun::awaitVerdict() {
  MutexLock lock(mu_);
  for (;;) {
    // Looked at first, so that a sending that has ended is judged by its rows even if a deadline
    // passed meanwhile.
    if (sendingOver_) return Verdict::sent;
    const auto now = SteadyClock::now();
    if (lost_ || now >= ownDeadline_) return Verdict::lost;
    if (stopBy_ && now >= *stopBy_) return Verdict::stopped;
    // A renewal only moves the deadline later: waking at the old one and
    // looking again is enough.
    changed_.waitUntil(lock, stopBy_ ? std::min(ownDeadline_, *stopBy_) : ownDeadline_);
  }
}

void ShardRun::renewUntilEnd() {
  nameThisThread("shard-renew");
  for (;;) {
    const Step step = nextStep();
    if (step.exit) return;
    recordProgress(step.sentThrough);
    removeGone(step.gone);
  }
}

ShardRun::Step ShardRun::nextStep() {
  MutexLock lock(mu_);
  for (;;) {
    // Progress and expired rows not yet taken stay in done_ and gone_ for conclude.
    if (ending_ || lost_) return {.exit = true, .sentThrough = {}, .gone = {}};
    if (answers_ - answersAtStep_ >= setting_.progressEvery || SteadyClock::now() >= nextRenewal_) break;
    changed_.waitUntil(lock, nextRenewal_);
  }
  // Answers that arrive while this step is being written count towards the next.
  answersAtStep_ = answers_;
  nextRenewal_ = SteadyClock::now() + share(setting_.lease, 1, 3);
  Step step;
  step.sentThrough = sentThrough();
  step.gone.swap(gone_);
  return step;
}

void ShardRun::recordProgress(const std::string& through) {
  // Taken before the call, so that the call's own duration counts against the holder: under a 30 s
  // lease, a renewal begun at 10 s moves the deadline from 20 s to 30 s, however late the answer
  // comes.
  const auto started = SteadyClock::now();
  auto renewed = setting_.coordination.recordProgress(claim_, setting_.holder, through, setting_.lease);
  if (!renewed) warnAbout(claim_, "could not renew the lease of a shard", &renewed.error());
  {
    MutexLock lock(mu_);
    if (!renewed) {
      nextRenewal_ = std::min(nextRenewal_, SteadyClock::now() + retryAfterFailure(setting_.lease));
    } else if (*renewed) {
      ownDeadline_ = std::max(ownDeadline_, started + share(setting_.lease, 2, 3));
      return;
    } else {
      lost_ = true;
    }
  }
  changed_.notifyAll();
}

void ShardRun::removeGone(const std::vector<std::size_t>& gone) {
  for (std::size_t i = 0; i < gone.size(); ++i) {
    const ShardRow& row = rows_[gone[i]];
    auto removed = setting_.coordination.deleteSubscriptionIfUnchanged(row.id, row.subscriptionJSON);
    if (!removed) {
      // The rest would most likely fail alike: a push service that still
      // says gone to a later fan-out gets them removed then.
      log::warn("unable to remove expired web push subscription",
                {{"id", row.id}, {"location", claim_.location}, {"error", removed.error()},
                 {"not_tried", gone.size() - i - 1}});
      return;
    }
    if (*removed) log::info("removed expired web push subscription", {{"id", row.id}, {"location", claim_.location}});
  }
}

std::string ShardRun::sentThrough() const {
  // With rows a, b and c and only b unanswered this is a, although c is done. With no row done it
  // is the claim's own starting point, so that recording never moves the progress back.
  return done_.reach() == 0 ? claim_.afterId : rows_[done_.reach() - 1].id;
}

ShardRun::End ShardRun::conclude(Verdict verdict) {
  std::vector<std::size_t> gone;
  bool complete = false;
  std::string through;
  {
    MutexLock lock(mu_);
    gone.swap(gone_);
    complete = done_.complete();
    through = sentThrough();
  }
  removeGone(gone);
  // The shard may already be another holder's, so its claim is not touched. The deletions above
  // depend on the row being unchanged, not on the lease.
  if (verdict == Verdict::lost) return End::lost;
  // A cancelled parent also ends the sending, but with rows left undone: the verdict is sent, yet
  // the shard has to be released.
  if (verdict == Verdict::sent && complete) return finish();
  if (auto released = setting_.coordination.releaseShard(claim_, setting_.holder, through); !released) {
    warnAbout(claim_, "could not release a shard", &released.error());
    return End::failed;
  }
  log::info("released a shard", {{"delivery", claim_.deliveryId}, {"shard", number(claim_.shard)},
                                 {"location", claim_.location}, {"sent_through", through}});
  return End::released;
}

ShardRun::End ShardRun::finish() {
  auto finished = setting_.coordination.finishShard(claim_, setting_.holder);
  if (!finished) {
    warnAbout(claim_, "could not finish a shard", &finished.error());
    return End::failed;
  }
  if (setting_.metrics) setting_.metrics->shardCompleted();
  // Set on the shard that completes the whole delivery, so the total is not logged for the others.
  if (finished->deliveryFinished) {
    log::info("pushed weather summary to subscribers",
              {{"count", number(finished->recipients)}, {"location", claim_.location}});
  }
  return End::finished;
}

}  // namespace sunup::replicas
