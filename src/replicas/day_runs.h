#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/locations.h"
#include "core/metrics.h"
#include "core/mutex.h"
#include "push/notification_title.h"
#include "replicas/run_lease.h"
#include "storage/coordination.h"
#include "storage/database.h"
#include "summaries/updater.h"

namespace sunup::replicas {

// The summary runs of replicas sharing one database: each city's daily run
// and its start-up summary is made by the one replica that claims it, and
// the others take the result from the database. Safe for concurrent use;
// every call runs on its caller's thread (start-up: one thread a city, all
// joined before it returns).
class DayRuns {
 public:
  // Makes the delivery of a stored summary to the city's registrations (at
  // most one a day: asking again for `day` is no error). `day` is the
  // run's local date.
  using Deliver = std::function<Result<storage::CreatedDelivery>(
      const std::string& key, const std::string& summary, const std::string& day,
      std::optional<push::DayTemperatures> range)>;

  struct Options {
    std::string holder;  // this replica's id
    std::chrono::seconds lease{30};
    // How often a replica waiting for another's start-up summary looks for it.
    std::chrono::milliseconds poll{500};
  };

  // `ctx` is the service's; `updater` makes and keeps the summaries; all
  // must outlive this. `metrics` may be null.
  DayRuns(Context::Ptr ctx, summaries::Updater& updater, storage::Database& db, storage::Coordination& coordination,
          Deliver deliver, Options options, Metrics* metrics = nullptr);
  ~DayRuns();
  DayRuns(const DayRuns&) = delete;
  DayRuns& operator=(const DayRuns&) = delete;

  // The city's run of today (in its zone), from its 07:00 job. The replica
  // that claims it makes the summary, stores it and starts its delivery;
  // one that finds it held logs "another replica holds the day's run" and
  // watches the claim until it is finished, or runs out and is taken over
  // ("took over the day's run"): then the summary is made again, unless
  // the holder before had stored it, and delivered. Returns when the run is
  // over here, or `ctx` is cancelled, or stopWaiting() is called.
  void daily(const Context::Ptr& ctx, const std::string& key);

  // Gives every city a summary before the service answers: the stored one,
  // else one made by the replica that claims the city's start-up run
  // (never pushed), which the others wait for.
  void startupSummaries();

  // An orderly stop: waiting for other replicas' runs ends now; runs of our
  // own go on until releaseClaims().
  void stopWaiting();
  // Gives every claim still held back for another replica to take at once;
  // the work under them stops.
  void releaseClaims();

 private:
  // Keeps a claim counted while its work runs, and gives it back at the
  // end unless the work finished it.
  class Held {
   public:
    Held(DayRuns& runs, std::shared_ptr<RunLease> lease);
    ~Held();
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    DayRuns& runs_;
    std::shared_ptr<RunLease> lease_;
  };
  struct Claimed {
    storage::RunClaim claim;
    std::shared_ptr<RunLease> lease;  // on won and takenOver
  };

  Result<Claimed> claim(const Context::Ptr& parent, const storage::RunKey& run);
  // Between two looks at a claim held elsewhere.
  std::chrono::milliseconds watchInterval() const;

  // A context cancelled with its parent or by stopWaiting().
  struct Waiter {
    Context::Ptr ctx;
    Context::Subscription link;
  };
  Waiter waiter(const Context::Ptr& ctx) const;

  void runDaily(RunLease& lease, const std::shared_ptr<Location>& location, date::year_month_day day,
                bool summaryStored);
  bool deliverStored(RunLease& lease);
  void deliverAndFinish(RunLease& lease, const std::string& text, const std::optional<summaries::DayFigures>& figures);
  // Finishes the run, logging a failure.
  void finish(RunLease& lease);
  // After an update that made nothing: the day is done, as on a single
  // replica, unless the update was stopped, when another may take it.
  void endFailedRun(RunLease& lease, const Context& ctx);

  void startupSummary(const std::string& key, const std::shared_ptr<Location>& location);
  // The stored summary into memory; false when there is none (or the
  // lookup failed: logged once a caller, as `toldFailure` keeps).
  bool keepStored(const std::string& key, bool& toldFailure);
  void runStartup(RunLease& lease, const std::shared_ptr<Location>& location, date::year_month_day day,
                  bool takenOver);

  void track(const std::shared_ptr<RunLease>& lease);
  void untrack(const std::shared_ptr<RunLease>& lease);

  const Context::Ptr ctx_;
  // Cancelled by stopWaiting().
  const Context::Ptr waiting_;
  summaries::Updater& updater_;
  storage::Database& db_;
  storage::Coordination& coordination_;
  const Deliver deliver_;
  const Options options_;
  Metrics* const metrics_;

  Mutex mutex_;
  std::set<std::shared_ptr<RunLease>> held_ GUARDED_BY(mutex_);
};

}  // namespace sunup::replicas
