/*
 * Keeps subscriptions and summaries in SQLite through one writer connection and a small set of
 * reader connections. open() creates the tables, refuses a newer schema and migrates an older one
 * on the writer before anyone gets the object. After that each operation passes a function to
 * withWriter() or withReader(), which lends it a connection for the length of the call. Readers
 * are opened on demand, up to a limit, and go back to an idle list that later reads draw from.
 * Values travel as text in both directions.
 */
#include "storage/sqlite_database.h"

#include <set>

#include "storage/schema_version.h"
#include "storage/summary_texts.h"

namespace sunup::storage {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// Counts idle and busy readers together: with four reads under way, a fifth waits until one ends.
constexpr int kMaxReaders = 4;

// Tables made earlier are left exactly as they are; a file from before the
// version table gets version 1, which is what it holds.
constexpr const char* kSchema =
    "PRAGMA journal_mode = WAL;\n"
    "PRAGMA synchronous = NORMAL;\n"
    "CREATE TABLE IF NOT EXISTS subscriptions(\n"
    "  id TEXT PRIMARY KEY,\n"
    "  locations TEXT NOT NULL,\n"
    "  subscription_json TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS summaries(\n"
    "  location TEXT PRIMARY KEY,\n"
    "  summary TEXT NOT NULL\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS schema_version(version INTEGER NOT NULL);\n"
    "INSERT INTO schema_version (version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM schema_version);\n";

constexpr const char* kSchemaVersionQuery = "SELECT max(version) FROM schema_version";
// The condition keeps a file already at version 3 from being set back to 2, as this runs on every
// open.
constexpr const char* kSetSchemaVersion = "UPDATE schema_version SET version = 2 WHERE version < 2;";
// Version 3's tables are for replicas, which SQLite does not have.
constexpr const char* kMigrateTo3 = "UPDATE schema_version SET version = 3 WHERE version < 3;";
// The columns added to summaries after its first form (version 2); opening
// an older database adds what it lacks.
constexpr std::pair<const char*, const char*> kSummaryFigureColumns[] = {
    {"day", "TEXT"},          {"made_at", "TEXT"}, {"hours_json", "TEXT"},  {"high_c", "REAL"},
    {"low_c", "REAL"},        {"precipitation_mm", "REAL"}, {"wind_max_ms", "REAL"}, {"symbol_code", "TEXT"},
};
constexpr const char* kSummaryColumns = "SELECT name FROM pragma_table_info('summaries')";
constexpr const char* kScanSubscriptions = "SELECT id, locations, subscription_json FROM subscriptions;";
constexpr const char* kLookupLocations = "SELECT locations FROM subscriptions WHERE id = ?";
constexpr const char* kLookupSubscription = "SELECT subscription_json FROM subscriptions WHERE id = ?";
constexpr const char* kUpdateSubscription =
    "UPDATE subscriptions SET subscription_json = ?, locations = ? WHERE id = ?";
constexpr const char* kInsertSubscription =
    "INSERT INTO subscriptions (id, locations, subscription_json) VALUES (?, ?, ?);";
constexpr const char* kDeleteSubscription = "DELETE FROM subscriptions WHERE id = ?";
constexpr const char* kLookupSummary =
    "SELECT summary, day, made_at, hours_json, high_c, low_c, precipitation_mm, wind_max_ms, symbol_code "
    "FROM summaries WHERE location = ?";
// An empty text stands for NULL: the statements bind texts only.
constexpr const char* kUpsertSummary =
    "INSERT OR REPLACE INTO summaries (location, summary, day, made_at, hours_json, high_c, low_c, "
    "precipitation_mm, wind_max_ms, symbol_code) VALUES (?, ?, NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, ''), "
    "CAST(NULLIF(?, '') AS REAL), CAST(NULLIF(?, '') AS REAL), CAST(NULLIF(?, '') AS REAL), "
    "CAST(NULLIF(?, '') AS REAL), NULLIF(?, ''))";
constexpr const char* kScanSummaries =
    "SELECT location, summary, day, made_at, hours_json, high_c, low_c, precipitation_mm, wind_max_ms, "
    "symbol_code FROM summaries";
constexpr const char* kCountRows = "SELECT (SELECT count(*) FROM subscriptions), (SELECT count(*) FROM summaries)";

// Nothing means no row. A NULL column arrives as an empty text and so still counts as a value.
std::optional<std::string> firstColumnOfFirstRow(const Connection::Outcome& o) {
  if (o.rows.empty() || o.rows.front().empty()) return std::nullopt;
  return o.rows.front().front();
}

// Drops the number of changed rows, so an update that matches no id is a success to the caller.
Result<void> run(Connection& c, const char* sql, std::initializer_list<std::string_view> params) {
  auto o = c.run(sql, params);
  if (!o) return fail(o.error());
  return {};
}

// Brings summaries to version 2 by adding whichever figure columns are missing. BEGIN IMMEDIATE
// takes the write lock before the columns are read; otherwise two processes opening the same old
// file could both find a column missing, and the second ALTER TABLE would fail on a duplicate
// name.
Result<void> addFigureColumns(Connection& c) {
  if (auto r = c.exec("BEGIN IMMEDIATE;"); !r) return fail(r.error());
  auto present = c.run(kSummaryColumns, {});
  Result<void> added;
  if (!present) added = fail(present.error());
  std::set<std::string, std::less<>> names;
  if (present)
    for (const auto& row : present->rows) names.insert(row.front());
  for (const auto& [name, type] : kSummaryFigureColumns) {
    // After a failure the remaining columns are passed over, so the first error is the one kept.
    if (!added || names.contains(name)) continue;
    added = c.exec(std::string("ALTER TABLE summaries ADD COLUMN ") + name + " " + type + ";");
  }
  // The version is raised inside the same transaction as the columns, so a file never says 2 while
  // lacking some of them.
  if (added) added = c.exec(kSetSchemaVersion);
  auto end = c.exec(added ? "COMMIT;" : "ROLLBACK;");
  if (!added) return added;
  return end;
}

}  // namespace

// The version is checked before any column is added, so a file at version 4 is refused with its
// summaries table unaltered. A file at version 1 gains the columns, becomes 2 and then 3; one at 3
// finds nothing missing and both updates match no row.
Result<std::shared_ptr<SQLiteDatabase>> SQLiteDatabase::open(const std::string& uri) {
  std::shared_ptr<SQLiteDatabase> db(new SQLiteDatabase(uri));
  auto writer = Connection::open(uri, kBusyTimeoutMs);
  if (!writer) return fail(writer.error());
  if (auto r = (*writer)->exec(kSchema); !r) return fail(r.error());
  auto version = (*writer)->run(kSchemaVersionQuery, {});
  if (!version) return fail(version.error());
  if (auto r = checkSchemaVersion(firstColumnOfFirstRow(*version).value_or("")); !r) return fail(r.error());
  if (auto r = addFigureColumns(**writer); !r) return fail(r.error());
  if (auto r = (*writer)->exec(kMigrateTo3); !r) return fail(r.error());
  db->writer_ = std::move(*writer);
  return db;
}

// The lock is held for the whole of `f`, so a transaction of several statements is not mixed with
// another thread's statements on the same connection.
template <class F>
auto SQLiteDatabase::withWriter(F&& f) -> decltype(f(std::declval<Connection&>())) {
  MutexLock lock(writerMutex_);
  return f(*writer_);
}

// Borrows an idle reader, opens a new one, or waits when the limit is reached. `f` runs without
// the lock, so reads go on side by side.
template <class F>
auto SQLiteDatabase::withReader(F&& f) -> decltype(f(std::declval<Connection&>())) {
  std::unique_ptr<Connection> conn;
  {
    MutexLock lock(readersMutex_);
    while (idleReaders_.empty() && openReaders_ >= kMaxReaders) readerFree_.wait(lock);
    if (!idleReaders_.empty()) {
      conn = std::move(idleReaders_.back());
      idleReaders_.pop_back();
    } else {
      // The place is taken before the lock is let go, because opening happens outside it;
      // otherwise several callers could pass the limit together.
      ++openReaders_;
    }
  }
  if (!conn) {
    auto opened = Connection::open(uri_, kBusyTimeoutMs);
    if (!opened) {
      MutexLock lock(readersMutex_);
      // Gives the place back and wakes one waiter, which may then try to open a connection itself.
      --openReaders_;
      readerFree_.notifyOne();
      return fail(opened.error());
    }
    // Readers never write; NORMAL matches the writer's durability setting.
    (void)(*opened)->exec("PRAGMA synchronous = NORMAL;");
    conn = std::move(*opened);
  }
  auto result = f(*conn);
  {
    MutexLock lock(readersMutex_);
    idleReaders_.push_back(std::move(conn));
  }
  readerFree_.notifyOne();
  return result;
}

// The reader stays borrowed for the whole scan, and the views given to `row` end with each call,
// so a callback must copy what it keeps.
Result<void> SQLiteDatabase::forEachSubscription(const std::function<void(const SubscriptionRowView&)>& row) {
  return withReader([&](Connection& c) -> Result<void> {
    return c.forEachRow(kScanSubscriptions, [&](std::span<const std::string_view> columns) {
      row({columns[0], columns[1], columns[2]});
    });
  });
}

Result<std::optional<std::string>> SQLiteDatabase::lookupText(const char* sql, const std::string& key) {
  return withReader([&](Connection& c) -> Result<std::optional<std::string>> {
    auto o = c.run(sql, {key});
    if (!o) return fail(o.error());
    return firstColumnOfFirstRow(*o);
  });
}

Result<std::optional<std::string>> SQLiteDatabase::lookupSubscriptionLocations(const std::string& id) {
  return lookupText(kLookupLocations, id);
}

Result<std::optional<std::string>> SQLiteDatabase::lookupSubscriptionJSON(const std::string& id) {
  return lookupText(kLookupSubscription, id);
}

Result<void> SQLiteDatabase::updateSubscription(const SubscriptionRow& row) {
  return withWriter([&](Connection& c) {
    return run(c, kUpdateSubscription, {row.subscriptionJSON, row.locations, row.id});
  });
}

Result<void> SQLiteDatabase::insertSubscription(const SubscriptionRow& row) {
  return withWriter([&](Connection& c) {
    return run(c, kInsertSubscription, {row.id, row.locations, row.subscriptionJSON});
  });
}

// All rows or none: if the third of five repeats an existing id, the primary key rejects it and
// the first two are rolled back.
Result<void> SQLiteDatabase::insertSubscriptions(std::span<const SubscriptionRow> rows) {
  return withWriter([&](Connection& c) -> Result<void> {
    if (auto r = c.exec("BEGIN"); !r) return r;
    for (const auto& row : rows) {
      if (auto r = run(c, kInsertSubscription, {row.id, row.locations, row.subscriptionJSON}); !r) {
        (void)c.exec("ROLLBACK");
        return r;
      }
    }
    // A failed commit can leave the transaction open, and on this shared connection the next BEGIN
    // would then fail, hence the rollback.
    if (auto r = c.exec("COMMIT"); !r) {
      (void)c.exec("ROLLBACK");
      return r;
    }
    return {};
  });
}

// Gives 1 when the id was there and 0 when it was not, which is no error.
Result<int> SQLiteDatabase::deleteSubscription(const std::string& id) {
  return withWriter([&](Connection& c) -> Result<int> {
    auto o = c.run(kDeleteSubscription, {id});
    if (!o) return fail(o.error());
    return o->changes;
  });
}

Result<std::optional<SummaryRow>> SQLiteDatabase::lookupSummaryRow(const std::string& location) {
  return withReader([&](Connection& c) -> Result<std::optional<SummaryRow>> {
    auto o = c.run(kLookupSummary, {location});
    if (!o) return fail(o.error());
    // summaryFromTexts() reads nine columns by index without checking, so a row of another width
    // must not reach it.
    if (o->rows.empty() || o->rows.front().size() != kSummaryColumnCount) return std::nullopt;
    std::vector<std::string_view> columns(o->rows.front().begin(), o->rows.front().end());
    return summaryFromTexts(columns);
  });
}

Result<void> SQLiteDatabase::upsertSummaryRow(const std::string& location, const SummaryRow& row) {
  // These strings must outlive the statement, since the parameters are only views of them. A
  // figure the row lacks becomes an empty text and then NULL, replacing any older value.
  auto t = summaryTexts(row);
  return withWriter([&](Connection& c) {
    return run(c, kUpsertSummary, {location, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8]});
  });
}

Result<void> SQLiteDatabase::forEachSummary(
    const std::function<void(std::string_view location, const SummaryRow& row)>& row) {
  return withReader([&](Connection& c) -> Result<void> {
    return c.forEachRow(kScanSummaries, [&](std::span<const std::string_view> columns) {
      // The first column is the location; the remaining nine are in the order summaryFromTexts()
      // expects.
      row(columns[0], summaryFromTexts(columns.subspan(1)));
    });
  });
}

// Both counts come from one statement, so they describe the same state of the database even while
// a write is going on.
Result<RowCounts> SQLiteDatabase::countRows() {
  return withReader([&](Connection& c) -> Result<RowCounts> {
    auto o = c.run(kCountRows, {});
    if (!o) return fail(o.error());
    if (o->rows.empty() || o->rows[0].size() != 2) return fail("no row counts");
    return RowCounts{std::stoull(o->rows[0][0]), std::stoull(o->rows[0][1])};
  });
}

// Goes through a reader like other reads, so it may wait for a free one, and it does not touch the
// writer.
Result<void> SQLiteDatabase::ping() {
  return withReader([&](Connection& c) -> Result<void> {
    auto o = c.run("SELECT 1", {});
    if (!o) return fail(o.error());
    return {};
  });
}

}  // namespace sunup::storage
