#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/locations.h"
#include "core/metrics.h"
#include "push/notification_title.h"
#include "push/push_sender.h"
#include "push/transport/endpoint_policy.h"
#include "replicas/day_runs.h"
#include "replicas/shard_sender.h"
#include "replicas/summary_feed.h"
#include "storage/coordination.h"
#include "storage/database.h"
#include "summaries/updater.h"

namespace sunup {

// What this process does together with the other replicas on one
// PostgreSQL database: the day runs it claims, the shards it sends, and the
// feed that keeps its summaries as the database has them. Its members are
// declared in build order: the feed wakes the sender, the runs deliver
// through it.
class SharedWork {
 public:
  struct Parts {
    Context::Ptr ctx;  // the service's
    storage::Database& db;
    storage::Coordination& coordination;
    summaries::Updater& updater;
    const push::PushSender& sender;
    const Catalogue& locations;
    push::EndpointPolicy endpoints;
    Metrics* metrics;
    std::chrono::seconds lease;
  };

  // Names this replica (logged) and makes the parts; starts nothing.
  explicit SharedWork(Parts parts);
  SharedWork(const SharedWork&) = delete;
  SharedWork& operator=(const SharedWork&) = delete;

  replicas::DayRuns& runs() { return *runs_; }

  // The feed and the sender.
  Result<void> start();

  // A delivery of `summary` to the location's registrations, sent by every
  // replica's sender, this one's woken for it. `day` empty: an operator's
  // push-now, a delivery of its own each time.
  Result<storage::CreatedDelivery> deliver(const std::string& key, const std::string& summary, const std::string& day,
                                           std::optional<push::DayTemperatures> range);

  // At the stop signal: waiting for other replicas' runs ends.
  void beginStop();
  // The orderly stop once the work under way had its time: shards being
  // sent finish by `deadline` or are released with their progress, run
  // claims still held are released, the feed ends.
  void stop(std::chrono::steady_clock::time_point deadline);

 private:
  const Context::Ptr ctx_;
  storage::Coordination& coordination_;
  const Catalogue& locations_;
  const std::string holder_;
  std::unique_ptr<replicas::ShardSender> shards_;
  std::unique_ptr<replicas::DayRuns> runs_;
  std::unique_ptr<replicas::SummaryFeed> feed_;
};

}  // namespace sunup
