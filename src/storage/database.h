#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "storage/sqlite.h"

namespace sunup::storage {

struct SubscriptionRow {
  std::string id;
  std::string locations;
  std::string subscriptionJson;
};

// A summary row. The figure columns came later: in older rows, and when the
// forecast held no hours, they are NULL, here empty or nullopt.
//   summary      TEXT  the text, as the model wrote it
//   day          TEXT  local date the summary covers, "2025-05-13"
//   made_at      TEXT  instant it was made, RFC 3339 in UTC, "2025-05-13T06:00:04Z"
//   hours_json   TEXT  the hours it was made from, a JSON array of
//                      {"time": RFC 3339 UTC, "temperature": °C, "precipitation":
//                      mm in the next hour, "wind": m/s, "symbol": symbol_code},
//                      any member but "time" may be null
//   high_c, low_c, precipitation_mm, wind_max_ms   REAL  the day's totals
//   symbol_code  TEXT  the symbol of the day
struct SummaryRow {
  std::string summary;
  std::string day;
  std::string madeAt;
  std::string hoursJSON;
  std::optional<double> highC;
  std::optional<double> lowC;
  std::optional<double> precipitationMM;
  std::optional<double> windMaxMS;
  std::string symbolCode;
};

// A row as the scan hands it over: the texts are valid only during the call.
struct SubscriptionRowView {
  std::string_view id;
  std::string_view locations;
  std::string_view subscriptionJson;
};

// The service's database: every statement it issues, each a method. Safe for
// concurrent use. Writes go through one connection, one at a time, so they
// never meet each other's locks inside the process; reads use a few further
// connections and, with the write-ahead log, never wait for the writer. Every
// connection also waits (busy timeout) for writers of other processes.
class Database {
 public:
  // Opens the database named by an SQLite URI ("file:data/data.sqlite") and
  // runs the schema script. The error is the engine's, unwrapped.
  static Result<std::shared_ptr<Database>> open(const std::string& uri);

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Subscriptions.
  Result<std::vector<SubscriptionRow>> scanSubscriptions();
  // Every row, one at a time, without holding the table in memory.
  Result<void> forEachSubscription(const std::function<void(const SubscriptionRowView&)>& row);
  // The stored locations text, or nothing when no row has the id.
  Result<std::optional<std::string>> lookupSubscriptionLocations(const std::string& id);
  // The stored subscription JSON, or nothing when no row has the id.
  Result<std::optional<std::string>> lookupSubscriptionJson(const std::string& id);
  Result<void> updateSubscription(const std::string& json, const std::string& locations, const std::string& id);
  Result<void> insertSubscription(const std::string& id, const std::string& locations, const std::string& json);
  // The number of rows deleted: 0 or 1.
  Result<int> deleteSubscription(const std::string& id);

  // Summaries. The lookups yield nothing when the location has no row.
  Result<std::optional<SummaryRow>> lookupSummaryRow(const std::string& location);
  Result<void> upsertSummaryRow(const std::string& location, const SummaryRow& row);
  // The text alone; the upsert leaves the figure columns NULL.
  Result<std::optional<std::string>> lookupSummary(const std::string& location);
  Result<void> upsertSummary(const std::string& location, const std::string& summary);

 private:
  explicit Database(std::string uri) : uri_(std::move(uri)) {}

  template <class F>
  auto withWriter(F&& f) -> decltype(f(std::declval<Connection&>()));
  template <class F>
  auto withReader(F&& f) -> decltype(f(std::declval<Connection&>()));

  std::string uri_;
  std::mutex writerMutex_;
  std::unique_ptr<Connection> writer_;

  std::mutex readersMutex_;
  std::condition_variable readerFree_;
  std::vector<std::unique_ptr<Connection>> idleReaders_;
  int openReaders_ = 0;
};

}  // namespace sunup::storage
