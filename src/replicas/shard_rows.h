#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/error.h"
#include "push/registry/subscription.h"
#include "push/transport/endpoint_policy.h"
#include "storage/coordination.h"

namespace sunup::replicas {

// One registration of a shard, as read from its row.
struct ShardRow {
  std::string id;
  // As stored: a 404 or 410 deletes the row only while it still holds this.
  std::string subscriptionJSON;
  // Null for a row that is not sent to: unreadable, or an endpoint the
  // policy refuses (each logged once, when read).
  push::RegistrationPtr registration;
};

// The shard's rows after its recorded progress, in id order, read `page`
// at a time.
Result<std::vector<ShardRow>> readShardRows(storage::Coordination& coordination, const storage::ShardClaim& shard,
                                            const push::EndpointPolicy& endpoints, std::size_t page = 500);

// How far a shard's rows, done in any order, are done without a gap: what
// a holder records as its progress, so that whoever sends the shard next
// starts after the last row that is surely done. Not thread-safe.
class ContiguousDone {
 public:
  explicit ContiguousDone(std::size_t rows) : done_(rows, false) {}
  // Row `i` is done; again is a no-op.
  void markDone(std::size_t i);
  // Rows 0 … reach() - 1 are all done.
  std::size_t reach() const { return reach_; }
  bool complete() const { return reach_ == done_.size(); }

 private:
  std::vector<bool> done_;
  std::size_t reach_ = 0;
};

}  // namespace sunup::replicas
