/*
 * Gives callers one Coordination interface over the helpers that do the SQL. Calls about runs,
 * deliveries and delivery shards pass straight through, arguments and errors unchanged, to a
 * helper built on the shared pool. Conditional removal of a registration and opening a feed have
 * bodies of their own in the .cpp file.
 */
#pragma once

#include "storage/coordination.h"
#include "storage/postgres/pq_deliveries.h"
#include "storage/postgres/pq_delivery_shards.h"
#include "storage/postgres/pq_run_claims.h"
#include "storage/postgres/pq_write_queue.h"

namespace sunup::storage {

// Coordination over the tables of postgres_schema.h, on the store's pool;
// removals of registrations go through its write queue, feeds get
// connections of their own. Safe for concurrent use; lives within the store.
class PostgresCoordination final : public Coordination {
 public:
  // The pool and the queue are borrowed. The store declares them before its coordination object,
  // so they are built first and destroyed last; moving that member up would leave these references
  // dangling at shutdown.
  PostgresCoordination(PQPool& pool, PQWriteQueue& writes) : pool_(pool), writes_(writes), runs_(pool),
                                                            deliveries_(pool), shards_(pool) {}

  // The holder string goes along with the claim and with the renew, mark, finish and release calls
  // below, so a replica has to pass the same one throughout a run.
  Result<RunClaim> claimRun(const RunKey& run, const std::string& holder, std::chrono::seconds lease) override {
    return runs_.claim(run, holder, lease);
  }
  Result<bool> renewRun(const RunKey& run, const std::string& holder, std::chrono::seconds lease) override {
    return runs_.renew(run, holder, lease);
  }
  Result<bool> markStored(const RunKey& run, const std::string& holder) override {
    return runs_.markStored(run, holder);
  }
  Result<bool> finishRun(const RunKey& run, const std::string& holder) override { return runs_.finish(run, holder); }
  Result<void> releaseRun(const RunKey& run, const std::string& holder) override {
    return runs_.release(run, holder);
  }

  Result<CreatedDelivery> createDelivery(const DeliveryPlan& plan) override { return deliveries_.create(plan); }
  Result<std::optional<ShardClaim>> claimShard(const std::string& holder, std::chrono::seconds lease) override {
    return shards_.claim(holder, lease);
  }
  Result<void> forEachShardRow(const ShardClaim& shard, const std::string& afterId, std::size_t limit,
                               const std::function<void(const SubscriptionRowView&)>& row) override {
    return shards_.forEachRow(shard, afterId, limit, row);
  }
  Result<bool> recordProgress(const ShardClaim& shard, const std::string& holder, const std::string& sentThrough,
                              std::chrono::seconds lease) override {
    return shards_.recordProgress(shard, holder, sentThrough, lease);
  }
  // Finishing yields a FinishedShard rather than a bool, whereas recordProgress answers true or
  // false.
  Result<FinishedShard> finishShard(const ShardClaim& shard, const std::string& holder) override {
    return shards_.finish(shard, holder);
  }
  Result<void> releaseShard(const ShardClaim& shard, const std::string& holder,
                            const std::string& sentThrough) override {
    return shards_.release(shard, holder, sentThrough);
  }

  Result<bool> deleteSubscriptionIfUnchanged(const std::string& id, const std::string& subscriptionJSON) override;
  Result<std::unique_ptr<ChangeFeed>> listen() override;

 private:
  // References, not owners: nothing here closes a connection or stops a writer.
  PQPool& pool_;
  PQWriteQueue& writes_;
  PQRunClaims runs_;
  PQDeliveries deliveries_;
  PQDeliveryShards shards_;
};

}  // namespace sunup::storage
