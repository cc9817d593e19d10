/*
 * Runs a fixed set of SQL statements against one write connection and a small pool of read
 * connections. Each public method hands a lambda to withWriter or withReader, which choose and
 * guard the connection; the lambda runs its statement and turns the outcome into a Result. open
 * runs the schema on the writer before anyone gets the Database, so the readers, opened later on
 * demand, find the tables in place.
 */
#include "storage/database.h"

namespace sunup::storage {
namespace {

constexpr int kBusyTimeoutMs = 5000;
// Counts connections in use, idle or just being opened. With four queries running, a fifth waits
// in withReader.
constexpr int kMaxReaders = 4;

// Runs at every open, so each statement must be repeatable. IF NOT EXISTS leaves an existing table
// as it is: changing a column here does not alter a database already on disk. The WAL mode is
// stored in the file and holds for the readers too, while synchronous belongs to a connection and
// is set again for each reader.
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
    ");\n";

constexpr const char* kScanSubscriptions = "SELECT id, locations, subscription_json FROM subscriptions;";
constexpr const char* kLookupLocations = "SELECT locations FROM subscriptions WHERE id = ?";
constexpr const char* kLookupSubscription = "SELECT subscription_json FROM subscriptions WHERE id = ?";
// The parameters go JSON, locations, id, unlike the insert below, which starts with the id. All
// are text, so a swap would raise no error.
constexpr const char* kUpdateSubscription =
    "UPDATE subscriptions SET subscription_json = ?, locations = ? WHERE id = ?";
constexpr const char* kInsertSubscription =
    "INSERT INTO subscriptions (id, locations, subscription_json) VALUES (?, ?, ?);";
constexpr const char* kDeleteSubscription = "DELETE FROM subscriptions WHERE id = ?";
constexpr const char* kLookupSummary = "SELECT summary FROM summaries WHERE location = ?";
// REPLACE works through the primary key: the old row for the location is deleted and a new one
// inserted. A column added later and not listed here would fall back to its default on each write.
constexpr const char* kUpsertSummary = "INSERT OR REPLACE INTO summaries (location, summary) VALUES (?, ?)";

// Nothing means there was no row; a row holding an empty text gives an empty string.
std::optional<std::string> firstColumnOfFirstRow(const Connection::Outcome& o) {
  if (o.rows.empty() || o.rows.front().empty()) return std::nullopt;
  return o.rows.front().front();
}

}  // namespace

Result<std::shared_ptr<Database>> Database::open(const std::string& uri) {
  std::shared_ptr<Database> db(new Database(uri));
  auto writer = Connection::open(uri, kBusyTimeoutMs);
  if (!writer) return fail(writer.error());
  if (auto r = (*writer)->exec(kSchema); !r) return fail(r.error());
  // Set only after the schema has run, so a Database that open returns has a writer, and
  // withWriter needs no null check.
  db->writer_ = std::move(*writer);
  return db;
}

template <class F>
auto Database::withWriter(F&& f) -> decltype(f(std::declval<Connection&>())) {
  // Held for the whole callback. The mutex is not recursive, so `f` must not call another writing
  // method of this Database.
  std::lock_guard lock(writerMutex_);
  return f(*writer_);
}

template <class F>
auto Database::withReader(F&& f) -> decltype(f(std::declval<Connection&>())) {
  // Borrows a connection in three steps: take an idle one or reserve a slot, run `f`, give it
  // back. The mutex covers only the bookkeeping, so queries and opens run side by side.
  std::unique_ptr<Connection> conn;
  {
    std::unique_lock lock(readersMutex_);
    readerFree_.wait(lock, [&] { return !idleReaders_.empty() || openReaders_ < kMaxReaders; });
    if (!idleReaders_.empty()) {
      conn = std::move(idleReaders_.back());
      idleReaders_.pop_back();
    } else {
      // Reserved before the connection is opened, outside the lock, to keep the limit exact: with
      // three open and two callers arriving, the first makes it four and the second waits.
      ++openReaders_;
    }
  }
  if (!conn) {
    auto opened = Connection::open(uri_, kBusyTimeoutMs);
    if (!opened) {
      std::lock_guard lock(readersMutex_);
      // Gives the reserved slot back. Without this, four failed opens would leave later readers
      // waiting for a connection that never comes.
      --openReaders_;
      readerFree_.notify_one();
      return fail(opened.error());
    }
    // Readers never write; NORMAL matches the writer's durability setting.
    (void)(*opened)->exec("PRAGMA synchronous = NORMAL;");
    conn = std::move(*opened);
  }
  // The result must own its data, because another thread may use the connection as soon as it is
  // back in the pool.
  auto result = f(*conn);
  {
    std::lock_guard lock(readersMutex_);
    idleReaders_.push_back(std::move(conn));
  }
  readerFree_.notify_one();
  return result;
}

Result<std::vector<SubscriptionRow>> Database::scanSubscriptions() {
  std::vector<SubscriptionRow> rows;
  auto scanned = forEachSubscription([&](const SubscriptionRowView& r) {
    // Copies the texts, since the views end with the call. If the scan fails midway, the rows
    // gathered so far are dropped and only the error is returned.
    rows.push_back({std::string(r.id), std::string(r.locations), std::string(r.subscriptionJson)});
  });
  if (!scanned) return fail(scanned.error());
  return rows;
}

// `row` runs while the read connection is borrowed, so a slow callback keeps one of the four busy.
// An error can arrive after some rows have already been handed over.
Result<void> Database::forEachSubscription(const std::function<void(const SubscriptionRowView&)>& row) {
  return withReader([&](Connection& c) -> Result<void> {
    return c.forEachRow(kScanSubscriptions, [&](std::span<const std::string_view> columns) {
      row({columns[0], columns[1], columns[2]});
    });
  });
}

Result<std::optional<std::string>> Database::lookupSubscriptionLocations(const std::string& id) {
  return withReader([&](Connection& c) -> Result<std::optional<std::string>> {
    auto o = c.run(kLookupLocations, {id});
    if (!o) return fail(o.error());
    return firstColumnOfFirstRow(*o);
  });
}

Result<std::optional<std::string>> Database::lookupSubscriptionJson(const std::string& id) {
  return withReader([&](Connection& c) -> Result<std::optional<std::string>> {
    auto o = c.run(kLookupSubscription, {id});
    if (!o) return fail(o.error());
    return firstColumnOfFirstRow(*o);
  });
}

Result<void> Database::updateSubscription(const std::string& json, const std::string& locations,
                                          const std::string& id) {
  // An id without a row is no error here: the update changes nothing and still succeeds.
  return withWriter([&](Connection& c) -> Result<void> {
    auto o = c.run(kUpdateSubscription, {json, locations, id});
    if (!o) return fail(o.error());
    return {};
  });
}

Result<void> Database::insertSubscription(const std::string& id, const std::string& locations,
                                          const std::string& json) {
  // A second insert with the same id fails on the primary key; it does not overwrite the row.
  return withWriter([&](Connection& c) -> Result<void> {
    auto o = c.run(kInsertSubscription, {id, locations, json});
    if (!o) return fail(o.error());
    return {};
  });
}

Result<int> Database::deleteSubscription(const std::string& id) {
  return withWriter([&](Connection& c) -> Result<int> {
    auto o = c.run(kDeleteSubscription, {id});
    if (!o) return fail(o.error());
    return o->changes;
  });
}

Result<std::optional<std::string>> Database::lookupSummary(const std::string& location) {
  return withReader([&](Connection& c) -> Result<std::optional<std::string>> {
    auto o = c.run(kLookupSummary, {location});
    if (!o) return fail(o.error());
    return firstColumnOfFirstRow(*o);
  });
}

Result<void> Database::upsertSummary(const std::string& location, const std::string& summary) {
  return withWriter([&](Connection& c) -> Result<void> {
    auto o = c.run(kUpsertSummary, {location, summary});
    if (!o) return fail(o.error());
    return {};
  });
}

}  // namespace sunup::storage
