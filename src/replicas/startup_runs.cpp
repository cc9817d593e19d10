// The start-up summaries of DayRuns: replicas starting together on an
// empty database make one summary a city between them.

#include "core/locations.h"
#include "core/log.h"
#include "replicas/day_runs.h"
#include "summaries/prompt.h"
#include "summaries/stored_summary.h"

namespace sunup::replicas {

void DayRuns::startupSummaries() {
  forEachLocationAtOnce(updater_.locations(), [this](const std::string& key, const std::shared_ptr<Location>& location) {
    startupSummary(key, location);
  });
}

void DayRuns::startupSummary(const std::string& key, const std::shared_ptr<Location>& location) {
  bool toldLookup = false, toldClaim = false;
  if (keepStored(key, toldLookup)) return;
  const auto day = updater_.coveredDayOf(*location, true);
  const storage::RunKey run{key, summaries::isoDate(day), storage::RunKind::startup};
  auto wait = waiter(ctx_);
  auto nextClaim = RunLease::SteadyClock::now();
  constexpr auto kNotFailing = RunLease::SteadyClock::time_point::max();
  auto failingSince = kNotFailing;
  for (;;) {
    if (const auto now = RunLease::SteadyClock::now(); now >= nextClaim) {
      nextClaim = now + watchInterval();
      auto claimed = claim(ctx_, run);
      if (!claimed) {
        if (!toldClaim)
          log::error("unable to claim the start-up run", {{"location", key}, {"day", run.day}, {"error", claimed.error()}});
        toldClaim = true;
        // A store out of reach for a whole lease would hold the start-up
        // for good: the city goes without until the feed brings its summary.
        if (failingSince == kNotFailing) failingSince = now;
        if (now - failingSince >= options_.lease) {
          log::error("no start-up summary", {{"location", key}, {"error", claimed.error()}});
          return;
        }
      } else {
        failingSince = kNotFailing;
        if (claimed->lease) {
          Held held(*this, claimed->lease);
          runStartup(*claimed->lease, location, day, claimed->claim.outcome == storage::RunClaim::Outcome::takenOver);
          return;
        }
        if (claimed->claim.outcome == storage::RunClaim::Outcome::finished) {
          // Its holder made it, or tried and failed as a lone replica would.
          keepStored(key, toldLookup);
          return;
        }
      }
    }
    // Another replica is making it: its row is looked for until it comes, or
    // the claim runs out and can be taken over.
    if (wait.ctx->waitFor(options_.poll)) return;
    if (keepStored(key, toldLookup)) return;
  }
}

void DayRuns::runStartup(RunLease& lease, const std::shared_ptr<Location>& location, date::year_month_day day,
                         bool takenOver) {
  const std::string& key = lease.run().location;
  if (takenOver) {
    log::info("took over the day's run", {{"location", key}, {"day", lease.run().day}, {"kind", "startup"}});
    // Its holder may have stored the summary and stopped short of finishing.
    bool told = false;
    if (keepStored(key, told)) {
      finish(lease);
      return;
    }
  }
  summaries::UpdateOptions update{key, location, false, true};
  update.day = day;
  update.mayStore = [&lease] { return lease.held(); };
  auto made = updater_.updateSummary(lease.context(), update);
  if (!made) return endFailedRun(lease, *lease.context());
  finish(lease);
}

bool DayRuns::keepStored(const std::string& key, bool& toldFailure) {
  auto row = db_.lookupSummaryRow(key);
  if (!row) {
    if (!toldFailure) log::warn("unable to get cached weather summary", {{"location", key}, {"error", row.error()}});
    toldFailure = true;
    return false;
  }
  return *row && summaries::keepStoredSummary(updater_.summaries(), key, std::move(**row));
}

}  // namespace sunup::replicas
