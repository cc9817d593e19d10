/*
 * Carries a location's daily summary run from claim to delivery, with the database deciding which
 * replica does it. daily claims the run or keeps watching it; the winner makes the summary, marks
 * it stored, starts the delivery and finishes the run, in that order, so that a later holder can
 * resume from what was recorded. Any path that returns without finishing leaves the claim to Held,
 * which releases it for another replica. The set of held leases is shared with releaseClaims,
 * which may end them from another thread.
 */
#include "replicas/day_runs.h"

#include <system_error>
#include <vector>

#include "core/log.h"
#include "summaries/day_figures.h"
#include "summaries/prompt.h"
#include "summaries/stored_summary.h"

namespace sunup::replicas {
namespace {

using Outcome = storage::RunClaim::Outcome;

// Both ends are needed: with only a low or only a high there is no range at all.
std::optional<push::DayTemperatures> rangeOf(const std::optional<summaries::DayFigures>& figures) {
  if (!figures || !figures->low || !figures->high) return std::nullopt;
  return push::DayTemperatures{*figures->low, *figures->high};
}

}  // namespace

DayRuns::Held::Held(DayRuns& runs, std::shared_ptr<RunLease> lease) : runs_(runs), lease_(std::move(lease)) {
  runs_.track(lease_);
}

DayRuns::Held::~Held() {
  // After a finish this release does nothing, so it matters on the early returns and on
  // exceptions. It comes before untrack so that the claim stays counted until it has been given
  // back.
  if (auto released = lease_->release(); !released) {
    log::warn("unable to release the run",
              {{"location", lease_->run().location}, {"day", lease_->run().day}, {"error", released.error()}});
  }
  runs_.untrack(lease_);
}

DayRuns::DayRuns(Context::Ptr ctx, summaries::Updater& updater, storage::Database& db,
                 storage::Coordination& coordination, Deliver deliver, Options options, Metrics* metrics)
    : ctx_(std::move(ctx)),
      waiting_(ctx_->child()),
      updater_(updater),
      db_(db),
      coordination_(coordination),
      deliver_(std::move(deliver)),
      options_(std::move(options)),
      metrics_(metrics) {}

DayRuns::~DayRuns() {
  // Waiting ends first, so that a watching daily call does not go on to claim what is released
  // next.
  stopWaiting();
  releaseClaims();
}

void DayRuns::daily(const Context::Ptr& ctx, const std::string& key) {
  auto found = updater_.locations().find(key);
  if (found == updater_.locations().end()) {
    log::error("unable to claim the day's run", {{"location", key}, {"error", "unknown location"}});
    return;
  }
  // The day is fixed before the loop, so each attempt claims the same run even when midnight
  // passes while waiting.
  const auto day = updater_.coveredDayOf(*found->second, false);
  const storage::RunKey run{key, summaries::isoDate(day), storage::RunKind::daily};
  // Only the waiting uses this context. The claim below gets the caller's ctx as its parent, so
  // stopWaiting does not cancel work already under way.
  auto wait = waiter(ctx);
  bool toldHeld = false, toldFailure = false;
  for (;;) {
    auto claimed = claim(ctx, run);
    // A failed claim is logged once and then retried after the usual wait. On later failures no
    // branch matches, and control falls through to that wait.
    if (!claimed && !toldFailure) {
      log::error("unable to claim the day's run", {{"location", key}, {"day", run.day}, {"error", claimed.error()}});
      toldFailure = true;
    } else if (claimed && claimed->lease) {
      Held held(*this, claimed->lease);
      const bool takenOver = claimed->claim.outcome == Outcome::takenOver;
      if (takenOver) log::info("took over the day's run", {{"location", key}, {"day", run.day}});
      // The stored flag counts only on a takeover; a run won afresh makes its summary.
      runDaily(*claimed->lease, found->second, day, takenOver && claimed->claim.summaryStored);
      return;
    } else if (claimed && claimed->claim.outcome == Outcome::finished) {
      log::info("another replica ran the day's run",
                {{"location", key}, {"day", run.day}, {"holder", claimed->claim.holder}});
      return;
    } else if (claimed && !toldHeld) {
      log::info("another replica holds the day's run",
                {{"location", key}, {"day", run.day}, {"holder", claimed->claim.holder}});
      toldHeld = true;
    }
    // Watched until it is done, or its holder stops renewing and it can be
    // taken over; not past the day it is for.
    if (wait.ctx->waitFor(watchInterval())) return;
    // Once the location's covered day has moved on, a late summary for the old day is no longer
    // wanted.
    if (updater_.coveredDayOf(*found->second, false) != day) return;
  }
}

void DayRuns::runDaily(RunLease& lease, const std::shared_ptr<Location>& location, date::year_month_day day,
                       bool summaryStored) {
  // True means the run needs nothing more here, which includes a failed read; only false leads on
  // to making the summary.
  if (summaryStored && deliverStored(lease)) return;
  const std::string& key = lease.run().location;
  summaries::UpdateOptions update{key, location, false};
  update.day = day;
  // Ownership is asked again at the moment of storing, since making the summary may outlast the
  // lease.
  update.mayStore = [&lease] { return lease.held(); };
  auto made = updater_.updateSummary(lease.context(), update);
  if (!made) return endFailedRun(lease, *lease.context());
  // The updater logged the write that failed; another replica may do better.
  if (!made->stored) return;
  // The mark comes before the delivery: if this replica stops in between, the next holder delivers
  // the stored text and does not make another.
  auto marked = lease.markStored();
  if (!marked) {
    log::error("unable to mark the day's summary stored",
               {{"location", key}, {"day", lease.run().day}, {"error", marked.error()}});
    return;
  }
  // A false mark means the claim has gone, and the delivery with it, to whoever holds it now.
  if (*marked) deliverAndFinish(lease, made->text, made->figures);
}

// The holder before stored the day's summary: only its delivery is left.
// False when the summary is not there after all, so that it is made anew.
bool DayRuns::deliverStored(RunLease& lease) {
  const std::string& key = lease.run().location;
  auto row = db_.lookupSummaryRow(key);
  if (!row) {
    log::error("unable to read the day's stored summary",
               {{"location", key}, {"day", lease.run().day}, {"error", row.error()}});
    // The summary may well be there, so it is not made anew. The run stays unfinished and is
    // released for another try.
    return true;
  }
  // A row left from an earlier day does not count as this run's summary.
  if (!*row || (*row)->summary.empty() || (*row)->day != lease.run().day) return false;
  auto figures = summaries::figuresOf(**row);
  // Text and figures are taken out before the row is moved away below.
  const std::string text = (*row)->summary;
  summaries::keepStoredSummary(updater_.summaries(), key, std::move(**row));
  deliverAndFinish(lease, text, figures ? *figures : std::nullopt);
  return true;
}

void DayRuns::deliverAndFinish(RunLease& lease, const std::string& text,
                               const std::optional<summaries::DayFigures>& figures) {
  const std::string& key = lease.run().location;
  // A delivery made twice for a day is made once; the check only spares
  // the database the ask.
  if (!lease.held()) return;
  // On failure the run is left unfinished, so another replica can claim it and ask again.
  auto created = deliver_(key, text, lease.run().day, rangeOf(figures));
  if (!created) {
    log::error("unable to start the day's delivery",
               {{"location", key}, {"day", lease.run().day}, {"error", created.error()}});
    return;
  }
  finish(lease);
}

void DayRuns::finish(RunLease& lease) {
  // Only an error is logged; a false result, from a claim that had already ended, passes silently.
  if (auto finished = lease.finish(); !finished) {
    log::error("unable to finish the run",
               {{"location", lease.run().location}, {"day", lease.run().day}, {"error", finished.error()}});
  }
}

void DayRuns::endFailedRun(RunLease& lease, const Context& ctx) {
  // A lost claim or a stop says nothing about the day itself, so the run stays open for another
  // replica. Otherwise the failure is final, and finishing keeps the others from repeating it.
  if (!lease.held() || ctx.cancelled() || waiting_->cancelled()) return;
  finish(lease);
}

Result<DayRuns::Claimed> DayRuns::claim(const Context::Ptr& parent, const storage::RunKey& run) {
  // The lease runs from some moment after this: reckoned from here, the
  // deadline can only be early.
  const auto sent = RunLease::SteadyClock::now();
  auto claimed = coordination_.claimRun(run, options_.holder, options_.lease);
  if (!claimed) return fail(claimed.error().wrap("failed to claim the run"));
  // For outcomes other than won and takenOver the lease stays null, which daily reads as held
  // elsewhere or finished.
  Claimed out{*claimed, nullptr};
  if (claimed->outcome != Outcome::won && claimed->outcome != Outcome::takenOver) return out;
  try {
    out.lease = std::make_shared<RunLease>(parent, coordination_, run, options_.holder, options_.lease, sent);
  } catch (const std::system_error& e) {
    // The renewal threads could not start. Without this release the claim would block the other
    // replicas until its lease ran out.
    auto released = coordination_.releaseRun(run, options_.holder);
    Error why(std::string("failed to renew the run: ") + e.what());
    return fail(released ? why : why.wrap(released.error().message()));
  }
  return out;
}

std::chrono::milliseconds DayRuns::watchInterval() const {
  // With the default lease of 30 seconds a held run is looked at every 10 seconds.
  return std::chrono::duration_cast<std::chrono::milliseconds>(options_.lease) / 3;
}

DayRuns::Waiter DayRuns::waiter(const Context::Ptr& ctx) const {
  Waiter w{ctx->child(), {}};
  // The callback keeps its own reference to the child context, so cancelling it does not depend on
  // the Waiter still being there.
  w.link = waiting_->onCancel([c = w.ctx] { c->cancel(); });
  return w;
}

void DayRuns::stopWaiting() { waiting_->cancel(); }

void DayRuns::releaseClaims() {
  std::vector<std::shared_ptr<RunLease>> held;
  {
    MutexLock lock(mutex_);
    // The leases are copied out because release joins threads and calls the database, neither of
    // which should happen under the mutex. The copies also keep each lease alive if its Held ends
    // meanwhile.
    held.assign(held_.begin(), held_.end());
  }
  for (const auto& lease : held) {
    if (auto released = lease->release(); !released) {
      log::warn("unable to release the run",
                {{"location", lease->run().location}, {"day", lease->run().day}, {"error", released.error()}});
    }
  }
}

void DayRuns::track(const std::shared_ptr<RunLease>& lease) {
  MutexLock lock(mutex_);
  held_.insert(lease);
  // The gauge is set under the lock, so its updates come in the same order as the changes to the
  // set.
  if (metrics_) metrics_->setRunClaimsHeld(held_.size());
}

void DayRuns::untrack(const std::shared_ptr<RunLease>& lease) {
  MutexLock lock(mutex_);
  held_.erase(lease);
  if (metrics_) metrics_->setRunClaimsHeld(held_.size());
}

}  // namespace sunup::replicas
