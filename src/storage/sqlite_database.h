#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "storage/database.h"
#include "storage/sqlite.h"

namespace sunup::storage {

// The store in one SQLite file. Writes go through one connection, one at a
// time, so they never meet each other's locks inside the process; reads use a
// few further connections and, with the write-ahead log, never wait for the
// writer. Every connection also waits (busy timeout) for writers of other
// processes.
class SQLiteDatabase final : public Database {
 public:
  // Opens the database named by an SQLite URI ("file:data/data.sqlite") and
  // brings its schema up to date. The error is the engine's, unwrapped.
  static Result<std::shared_ptr<SQLiteDatabase>> open(const std::string& uri);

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

 private:
  explicit SQLiteDatabase(std::string uri) : uri_(std::move(uri)) {}

  template <class F>
  auto withWriter(F&& f) -> decltype(f(std::declval<Connection&>()));
  template <class F>
  auto withReader(F&& f) -> decltype(f(std::declval<Connection&>()));
  Result<std::optional<std::string>> lookupText(const char* sql, const std::string& key);

  std::string uri_;
  Mutex writerMutex_;
  std::unique_ptr<Connection> writer_ PT_GUARDED_BY(writerMutex_);

  Mutex readersMutex_;
  CondVar readerFree_;
  std::vector<std::unique_ptr<Connection>> idleReaders_ GUARDED_BY(readersMutex_);
  int openReaders_ GUARDED_BY(readersMutex_) = 0;
};

}  // namespace sunup::storage
