/*
 * Joins the parts through which replicas share one database: day runs create deliveries through
 * deliver(), the shard sender is woken to send them, and the summary feed wakes it too. The
 * constructor builds all three, and start() sets the feed and the sender going. To end,
 * beginStop() comes first and stop() later, with a deadline.
 */
#include "app/shared_work.h"

#include "core/log.h"
#include "replicas/delivery_start.h"
#include "replicas/replica_id.h"

namespace sunup {

SharedWork::SharedWork(Parts parts)
    : ctx_(parts.ctx),
      coordination_(parts.coordination),
      locations_(parts.locations),
      holder_(replicas::makeReplicaId()) {
  log::info("sharing the database's work with other replicas", {{"replica", holder_}});
  replicas::ShardSenderOptions sending;
  sending.holder = holder_;
  sending.lease = parts.lease;
  shards_ = std::make_unique<replicas::ShardSender>(ctx_, coordination_, parts.sender, locations_,
                                                    std::move(parts.endpoints), parts.metrics, std::move(sending));
  // Captures this, so the object must stay at one address while runs_ can call it.
  auto deliverer = [this](const std::string& key, const std::string& summary, const std::string& day,
                          std::optional<push::DayTemperatures> range) { return deliver(key, summary, day, range); };
  runs_ = std::make_unique<replicas::DayRuns>(ctx_, parts.updater, parts.db, coordination_, std::move(deliverer),
                                              replicas::DayRuns::Options{holder_, parts.lease}, parts.metrics);
  // The callback keeps a plain pointer to the sender, so shards_ must be made before the feed and
  // outlive its last call.
  feed_ = std::make_unique<replicas::SummaryFeed>(parts.db, coordination_, locations_, parts.updater.summaries(),
                                                  [sender = shards_.get()] { sender->wake(); });
}

Result<void> SharedWork::start() {
  // If the feed fails to start, the sender is never started.
  if (auto r = feed_->start(); !r) return r;
  shards_->start();
  return {};
}

Result<storage::CreatedDelivery> SharedWork::deliver(const std::string& key, const std::string& summary,
                                                     const std::string& day,
                                                     std::optional<push::DayTemperatures> range) {
  auto created = replicas::startDelivery(coordination_, locations_, key, summary, day, range);
  // The feed hears of it too; this spares the wait.
  if (created) shards_->wake();
  return created;
}

void SharedWork::beginStop() { runs_->stopWaiting(); }

void SharedWork::stop(std::chrono::steady_clock::time_point deadline) {
  // Only the sender is given the deadline. The feed stops last, so it may still call wake() on a
  // sender that has already stopped.
  shards_->stop(deadline);
  runs_->releaseClaims();
  feed_->stop();
}

}  // namespace sunup
