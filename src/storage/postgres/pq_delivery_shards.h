#pragma once

#include "storage/coordination.h"
#include "storage/postgres/pq_pool.h"

namespace sunup::storage {

// The delivery_shards table (postgres_schema.h): who sends which range of a
// delivery, and how far they got. Every change is guarded by the holder's
// name, so a holder whose shard was taken over changes nothing. Safe for
// concurrent use.
class PQDeliveryShards {
 public:
  explicit PQDeliveryShards(PQPool& pool) : pool_(pool) {}

  Result<std::optional<ShardClaim>> claim(const std::string& holder, std::chrono::seconds lease);
  Result<void> forEachRow(const ShardClaim& shard, const std::string& afterId, std::size_t limit,
                          const std::function<void(const SubscriptionRowView&)>& row);
  Result<bool> recordProgress(const ShardClaim& shard, const std::string& holder, const std::string& sentThrough,
                              std::chrono::seconds lease);
  Result<FinishedShard> finish(const ShardClaim& shard, const std::string& holder);
  Result<void> release(const ShardClaim& shard, const std::string& holder, const std::string& sentThrough);

 private:
  PQPool& pool_;
};

}  // namespace sunup::storage
