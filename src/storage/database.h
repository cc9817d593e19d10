#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sunup::storage {

class Coordination;

// One row of the subscriptions table.
//   id                 TEXT  the registration's UUID in canonical form
//   locations          TEXT  location keys joined with ","
//   subscription_json  TEXT  the PushSubscription as JSON
struct SubscriptionRow {
  std::string id;
  std::string locations;
  std::string subscriptionJSON;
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
//   high_c, low_c, precipitation_mm, wind_max_ms   REAL (double)  the day's totals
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
  std::string_view subscriptionJSON;
};

// The rows of each table, for checks and copies.
struct RowCounts {
  std::uint64_t subscriptions = 0;
  std::uint64_t summaries = 0;
  bool operator==(const RowCounts&) const = default;
};

// The service's store: every statement it issues, each a method, over one of
// two engines (an SQLite file or a PostgreSQL database) chosen once at start.
// Safe for concurrent use. A method returns once its change is committed; an
// error means it may not be. A store that cannot be reached now fails with
// ErrorKind::unavailable and recovers on its own once it can be again.
class Database {
 public:
  virtual ~Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Subscriptions.
  // Every row, one at a time, without holding the table in memory; no order.
  virtual Result<void> forEachSubscription(const std::function<void(const SubscriptionRowView&)>& row) = 0;
  // The stored locations text, or nothing when no row has the id.
  virtual Result<std::optional<std::string>> lookupSubscriptionLocations(const std::string& id) = 0;
  // The stored subscription JSON, or nothing when no row has the id.
  virtual Result<std::optional<std::string>> lookupSubscriptionJSON(const std::string& id) = 0;
  // Fails when a row has the id already.
  virtual Result<void> insertSubscription(const SubscriptionRow& row) = 0;
  // Sets the locations and JSON of the row with `row.id`; no row, no change.
  virtual Result<void> updateSubscription(const SubscriptionRow& row) = 0;
  // The number of rows deleted: 0 or 1.
  virtual Result<int> deleteSubscription(const std::string& id) = 0;
  // Inserts every row or none of them.
  virtual Result<void> insertSubscriptions(std::span<const SubscriptionRow> rows) = 0;

  // Summaries. The lookups yield nothing when the location has no row.
  virtual Result<std::optional<SummaryRow>> lookupSummaryRow(const std::string& location) = 0;
  // Replaces the location's row, or adds it.
  virtual Result<void> upsertSummaryRow(const std::string& location, const SummaryRow& row) = 0;
  // Every row, one at a time; no order.
  virtual Result<void> forEachSummary(
      const std::function<void(std::string_view location, const SummaryRow& row)>& row) = 0;
  // The text alone; the upsert leaves the figure columns NULL, as they
  // belonged to the text it replaces.
  Result<std::optional<std::string>> lookupSummary(const std::string& location);
  Result<void> upsertSummary(const std::string& location, const std::string& summary);

  virtual Result<RowCounts> countRows() = 0;

  // Whether the store answers now, within a second or so (/healthz).
  virtual Result<void> ping() = 0;
  // How replicas share this store's work; null for a store that only one
  // process uses (SQLite). Lives as long as the store.
  virtual Coordination* coordination() { return nullptr; }

  // Every subscription row, copied: for small tables (tests, tools).
  Result<std::vector<SubscriptionRow>> scanSubscriptions();

 protected:
  Database() = default;
};

}  // namespace sunup::storage
