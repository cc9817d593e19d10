#pragma once

#include "storage/coordination.h"
#include "storage/postgres/pq_pool.h"

namespace sunup::storage {

// The runs table (postgres_schema.h): one statement per call, each on a
// connection of the pool. Safe for concurrent use.
class PQRunClaims {
 public:
  explicit PQRunClaims(PQPool& pool) : pool_(pool) {}

  Result<RunClaim> claim(const RunKey& run, const std::string& holder, std::chrono::seconds lease);
  Result<bool> renew(const RunKey& run, const std::string& holder, std::chrono::seconds lease);
  Result<bool> markStored(const RunKey& run, const std::string& holder);
  Result<bool> finish(const RunKey& run, const std::string& holder);
  Result<void> release(const RunKey& run, const std::string& holder);

 private:
  // Runs a statement whose first three parameters are the run's key and
  // the fourth the holder; the number of rows it changed.
  Result<int> update(const char* sql, const RunKey& run, const std::string& holder, const char* extra = nullptr);

  PQPool& pool_;
};

}  // namespace sunup::storage
