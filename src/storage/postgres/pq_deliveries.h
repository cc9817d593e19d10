#pragma once

#include "storage/coordination.h"
#include "storage/postgres/pq_pool.h"

namespace sunup::storage {

// Makes deliveries and their shards (postgres_schema.h), and clears away
// finished ones a week old as it does, so that the tables stay small. Safe
// for concurrent use.
class PQDeliveries {
 public:
  explicit PQDeliveries(PQPool& pool) : pool_(pool) {}

  Result<CreatedDelivery> create(const DeliveryPlan& plan);

 private:
  PQPool& pool_;
};

}  // namespace sunup::storage
