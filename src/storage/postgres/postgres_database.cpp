/*
 * Keeps registrations and summaries in PostgreSQL by running fixed SQL over pooled connections.
 * Reads borrow a connection for the length of one call, while single-row writes go to the write
 * queue and come back with a row count. Bulk inserts skip the queue and run as one atomic
 * pipeline. Full-table scans page through a cursor, so a large table is not held in memory at
 * once. Opening builds the pool, the queue and the coordination object, then brings the schema up
 * to date before the store is handed out.
 */
#include "storage/postgres/postgres_database.h"

#include "storage/postgres/pq_change_feed.h"
#include "storage/postgres/postgres_schema.h"
#include "storage/summary_texts.h"

namespace sunup::storage {
namespace {

constexpr const char* kScanSubscriptions = "SELECT id, locations, subscription_json FROM subscriptions";
constexpr const char* kLookupLocations = "SELECT locations FROM subscriptions WHERE id = $1";
constexpr const char* kLookupSubscription = "SELECT subscription_json FROM subscriptions WHERE id = $1";
constexpr const char* kUpdateSubscription =
    "UPDATE subscriptions SET subscription_json = $1, locations = $2 WHERE id = $3";
constexpr const char* kInsertSubscription =
    "INSERT INTO subscriptions (id, locations, subscription_json) VALUES ($1, $2, $3)";
constexpr const char* kDeleteSubscription = "DELETE FROM subscriptions WHERE id = $1";
constexpr const char* kLookupSummary =
    "SELECT summary, day, made_at, hours_json, high_c, low_c, precipitation_mm, wind_max_ms, symbol_code "
    "FROM summaries WHERE location = $1";
// An empty text stands for NULL: the statements bind texts only. Every
// feed hears of the row in the same transaction that stores it.
constexpr const char* kUpsertSummary =
    "WITH stored AS (INSERT INTO summaries (location, summary, day, made_at, hours_json, high_c, low_c, "
    "precipitation_mm, wind_max_ms, symbol_code) VALUES ($1, $2, NULLIF($3, ''), NULLIF($4, ''), NULLIF($5, ''), "
    "CAST(NULLIF($6, '') AS DOUBLE PRECISION), CAST(NULLIF($7, '') AS DOUBLE PRECISION), "
    "CAST(NULLIF($8, '') AS DOUBLE PRECISION), CAST(NULLIF($9, '') AS DOUBLE PRECISION), NULLIF($10, '')) "
    "ON CONFLICT (location) DO UPDATE SET summary = EXCLUDED.summary, day = EXCLUDED.day, "
    "made_at = EXCLUDED.made_at, hours_json = EXCLUDED.hours_json, high_c = EXCLUDED.high_c, "
    "low_c = EXCLUDED.low_c, precipitation_mm = EXCLUDED.precipitation_mm, wind_max_ms = EXCLUDED.wind_max_ms, "
    "symbol_code = EXCLUDED.symbol_code RETURNING location) "
    "SELECT pg_notify($11, 'summary:' || location) FROM stored";
// The location comes first, then the columns in the same order as in kLookupSummary. Both results
// are turned into a row by position, so a change to one list has to be made in the other.
constexpr const char* kScanSummaries =
    "SELECT location, summary, day, made_at, hours_json, high_c, low_c, precipitation_mm, wind_max_ms, "
    "symbol_code FROM summaries";
constexpr const char* kCountRows = "SELECT (SELECT count(*) FROM subscriptions), (SELECT count(*) FROM summaries)";

// How long a ping waits for a free connection, and then for the answer.
constexpr std::chrono::milliseconds kPingWait{2000};

// Rows a cursor hands over at a time: a few MB of a large table in memory,
// and each fetch well within the statement time-out.
constexpr int kPageRows = 10000;

// The statement holds pointers into the row's strings, so the row must stay alive and unchanged
// until the statement has run.
PQStatement insertStatement(const SubscriptionRow& row) {
  return {kInsertSubscription, {row.id.c_str(), row.locations.c_str(), row.subscriptionJSON.c_str()}};
}

// The view points into the result and dies with it. A NULL column reads as an empty view, the same
// as an empty text.
std::string_view cell(const PGresult* r, int row, int column) {
  return std::string_view(PQgetvalue(r, row, column), PQgetlength(r, row, column));
}

// Drops the row count, so an update that matches no id counts as success too.
Result<void> done(Result<int> r) {
  if (!r) return fail(r.error());
  return {};
}

}  // namespace

// The queue gets 4 of the pool's 12 connections for its writers, which leaves 8 for reads and the
// coordination helpers even while all writers commit.
PostgresDatabase::PostgresDatabase(PQSettings settings)
    : pool_(std::move(settings), kPoolSize), writes_(pool_, kWriters, kMaxBatch), coordination_(pool_, writes_) {}

Result<std::shared_ptr<PostgresDatabase>> PostgresDatabase::open(PQSettings settings) {
  // The constructor is private, so std::make_shared could not call it. If the schema step fails,
  // this pointer goes out of scope and takes the half-opened store with it.
  std::shared_ptr<PostgresDatabase> db(new PostgresDatabase(std::move(settings)));
  if (auto r = db->makeSchema(); !r) return fail(r.error());
  return db;
}

Result<void> PostgresDatabase::makeSchema() {
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error());
  return bringSchemaUpToDate(**conn);
}

// The connection stays borrowed, and its transaction open, while the callback runs. A slow
// callback holds up one pool slot, and one that calls back into the store needs a second
// connection.
Result<void> PostgresDatabase::forEachPage(const char* query, const std::function<void(const PGresult*)>& page) {
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error());
  std::string declare = std::string("DECLARE scan NO SCROLL CURSOR FOR ") + query;
  std::string fetch = "FETCH " + std::to_string(kPageRows) + " FROM scan";
  // The declare and fetch steps sit in a lambda so that a failure in either leaves through the
  // single rollback below.
  auto scan = [&]() -> Result<void> {
    if (auto r = (*conn)->exec(declare.c_str()); !r) return r;
    for (;;) {
      auto rows = (*conn)->run({fetch.c_str(), {}});
      if (!rows) return fail(rows.error());
      // An empty page is the end mark. With 25000 rows the fetches bring 10000, 10000, 5000 and
      // then 0 rows, and the last is not handed on.
      if (PQntuples(rows->get()) == 0) return {};
      page(rows->get());
    }
  };
  // A cursor lives only inside a transaction. This one reads a single snapshot, so rows written
  // during the scan do not show up in later pages.
  if (auto r = (*conn)->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !r) return r;
  auto scanned = scan();
  if (!scanned) {
    // Without the rollback the connection would go back to the pool inside a failed transaction.
    // Its own result is ignored so that the caller gets the scan's error; on a broken connection
    // there is nothing left to send it on.
    if (!(*conn)->broken()) (void)(*conn)->exec("ROLLBACK");
    return scanned;
  }
  return (*conn)->exec("COMMIT");
}

Result<void> PostgresDatabase::forEachSubscription(const std::function<void(const SubscriptionRowView&)>& row) {
  return forEachPage(kScanSubscriptions, [&](const PGresult* r) {
    // The views handed over last only for the call, because the page is freed before the next one
    // is fetched.
    for (int i = 0, n = PQntuples(r); i < n; ++i) row({cell(r, i, 0), cell(r, i, 1), cell(r, i, 2)});
  });
}

Result<void> PostgresDatabase::forEachSummary(
    const std::function<void(std::string_view location, const SummaryRow& row)>& row) {
  return forEachPage(kScanSummaries, [&](const PGresult* r) {
    // One array serves all rows of the page: cell 0 is the location, and the rest go to
    // summaryFromTexts in column order.
    std::array<std::string_view, kSummaryColumnCount + 1> cells;
    for (int i = 0, n = PQntuples(r); i < n; ++i) {
      for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = cell(r, i, int(c));
      row(cells[0], summaryFromTexts(std::span(cells).subspan(1)));
    }
  });
}

// Expects a statement with one parameter and one column. No matching row is an empty optional,
// which keeps "not there" apart from a failed query.
Result<std::optional<std::string>> PostgresDatabase::lookupText(const char* sql, const std::string& key) {
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error());
  auto r = (*conn)->run({sql, {key.c_str()}});
  if (!r) return fail(r.error());
  if (PQntuples(r->get()) == 0) return std::nullopt;
  return cellText(r->get(), 0, 0);
}

Result<std::optional<std::string>> PostgresDatabase::lookupSubscriptionLocations(const std::string& id) {
  return lookupText(kLookupLocations, id);
}

Result<std::optional<std::string>> PostgresDatabase::lookupSubscriptionJSON(const std::string& id) {
  return lookupText(kLookupSubscription, id);
}

// There is no ON CONFLICT clause, so an id that already exists fails on the primary key instead of
// being overwritten.
Result<void> PostgresDatabase::insertSubscription(const SubscriptionRow& row) {
  return done(writes_.write(insertStatement(row)));
}

Result<void> PostgresDatabase::updateSubscription(const SubscriptionRow& row) {
  // The parameters follow the statement's numbering, JSON, locations, id, and not the column order
  // used by the insert.
  return done(writes_.write(
      {kUpdateSubscription, {row.subscriptionJSON.c_str(), row.locations.c_str(), row.id.c_str()}}));
}

Result<int> PostgresDatabase::deleteSubscription(const std::string& id) {
  return writes_.write({kDeleteSubscription, {id.c_str()}});
}

// All rows go in or none does: the pipeline is atomic, and a single bad row makes each result an
// error. The statements point into the caller's rows, which have to outlive the call. An empty
// span sends only a sync and succeeds.
Result<void> PostgresDatabase::insertSubscriptions(std::span<const SubscriptionRow> rows) {
  std::vector<PQStatement> statements;
  statements.reserve(rows.size());
  for (const auto& row : rows) statements.push_back(insertStatement(row));
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error());
  auto results = (*conn)->runPipeline(statements, true);
  if (!results) return fail(results.error());
  for (auto& r : *results)
    if (!r) return fail(r.error());
  return {};
}

Result<std::optional<SummaryRow>> PostgresDatabase::lookupSummaryRow(const std::string& location) {
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error());
  auto r = (*conn)->run({kLookupSummary, {location.c_str()}});
  if (!r) return fail(r.error());
  if (PQntuples(r->get()) == 0) return std::nullopt;
  std::array<std::string_view, kSummaryColumnCount> cells;
  for (std::size_t c = 0; c < cells.size(); ++c) cells[c] = cell(r->get(), 0, int(c));
  return summaryFromTexts(cells);
}

Result<void> PostgresDatabase::upsertSummaryRow(const std::string& location, const SummaryRow& row) {
  // The texts need a name here, since the statement keeps pointers into them until the write
  // returns.
  auto t = summaryTexts(row);
  PQStatement s{kUpsertSummary, {location.c_str()}};
  // Order decides the numbering: the location is $1, the nine summary texts become $2 to $10, and
  // the channel pushed last is $11.
  for (const auto& text : t) s.params.push_back(text.c_str());
  s.params.push_back(kChangeChannel);
  return done(writes_.write(s));
}

Result<RowCounts> PostgresDatabase::countRows() {
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error());
  auto r = (*conn)->run({kCountRows, {}});
  if (!r) return fail(r.error());
  if (PQntuples(r->get()) != 1) return fail("no row counts");
  // The query yields one row whose two counts are never NULL, so both conversions get digits.
  return RowCounts{std::stoull(cellText(r->get(), 0, 0)), std::stoull(cellText(r->get(), 0, 1))};
}

// The two waits add up, so a ping can take about 4 seconds: 2 for a free connection and 2 for the
// answer. An answer that misses its limit also marks the connection broken.
Result<void> PostgresDatabase::ping() {
  auto conn = pool_.acquire(kPingWait);
  if (!conn) return fail(conn.error());
  auto r = (*conn)->run({"SELECT 1", {}}, kPingWait);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace sunup::storage
