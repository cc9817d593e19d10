#pragma once

#include <memory>

#include "storage/database.h"
#include "storage/postgres/postgres_coordination.h"
#include "storage/postgres/pq_pool.h"
#include "storage/postgres/pq_write_queue.h"

namespace sunup::storage {

// The store in a PostgreSQL database, shared by whoever reaches it. Reads
// take a connection of a bounded pool; writes go through one queue that
// commits concurrent callers' statements together. A connection that breaks
// is dropped and made again on demand, after a back-off while the server
// stays away; meanwhile calls fail at once with ErrorKind::unavailable.
class PostgresDatabase final : public Database {
 public:
  static constexpr int kPoolSize = 12;
  // Writers hold as many of the pool's connections while they commit.
  static constexpr int kWriters = 4;
  static constexpr std::size_t kMaxBatch = 256;

  // Connects and brings the schema up to date; errors carry libpq's reason
  // without the password.
  static Result<std::shared_ptr<PostgresDatabase>> open(PQSettings settings);

  Result<void> forEachSubscription(const std::function<void(const SubscriptionRowView&)>& row) override;
  Result<std::optional<std::string>> lookupSubscriptionLocations(const std::string& id) override;
  Result<std::optional<std::string>> lookupSubscriptionJSON(const std::string& id) override;
  Result<void> insertSubscription(const SubscriptionRow& row) override;
  Result<void> updateSubscription(const SubscriptionRow& row) override;
  Result<int> deleteSubscription(const std::string& id) override;
  Result<void> insertSubscriptions(std::span<const SubscriptionRow> rows) override;
  Result<std::optional<SummaryRow>> lookupSummaryRow(const std::string& location) override;
  Result<void> upsertSummaryRow(const std::string& location, const SummaryRow& row) override;
  Result<void> forEachSummary(
      const std::function<void(std::string_view location, const SummaryRow& row)>& row) override;
  Result<RowCounts> countRows() override;
  Result<void> ping() override;
  Coordination* coordination() override { return &coordination_; }

 private:
  explicit PostgresDatabase(PQSettings settings);
  Result<void> makeSchema();
  Result<std::optional<std::string>> lookupText(const char* sql, const std::string& key);
  // Runs `query` through a cursor, handing over a page of rows at a time.
  Result<void> forEachPage(const char* query, const std::function<void(const PGresult*)>& page);

  PQPool pool_;
  PQWriteQueue writes_;  // after pool_: stops before it goes
  PostgresCoordination coordination_;
};

}  // namespace sunup::storage
