#include "storage/database.h"

#include <charconv>
#include <set>

namespace sunup::storage {
namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr int kMaxReaders = 4;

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
constexpr const char* kUpdateSubscription =
    "UPDATE subscriptions SET subscription_json = ?, locations = ? WHERE id = ?";
constexpr const char* kInsertSubscription =
    "INSERT INTO subscriptions (id, locations, subscription_json) VALUES (?, ?, ?);";
constexpr const char* kDeleteSubscription = "DELETE FROM subscriptions WHERE id = ?";
// The columns added to summaries after its first form; opening an older
// database adds what it lacks.
constexpr std::pair<const char*, const char*> kSummaryFigureColumns[] = {
    {"day", "TEXT"},          {"made_at", "TEXT"}, {"hours_json", "TEXT"},  {"high_c", "REAL"},
    {"low_c", "REAL"},        {"precipitation_mm", "REAL"}, {"wind_max_ms", "REAL"}, {"symbol_code", "TEXT"},
};
constexpr const char* kSummaryColumns = "SELECT name FROM pragma_table_info('summaries')";

constexpr const char* kLookupSummary =
    "SELECT summary, day, made_at, hours_json, high_c, low_c, precipitation_mm, wind_max_ms, symbol_code "
    "FROM summaries WHERE location = ?";
// An empty text stands for NULL: the statements bind texts only.
constexpr const char* kUpsertSummary =
    "INSERT OR REPLACE INTO summaries (location, summary, day, made_at, hours_json, high_c, low_c, "
    "precipitation_mm, wind_max_ms, symbol_code) VALUES (?, ?, NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, ''), "
    "CAST(NULLIF(?, '') AS REAL), CAST(NULLIF(?, '') AS REAL), CAST(NULLIF(?, '') AS REAL), "
    "CAST(NULLIF(?, '') AS REAL), NULLIF(?, ''))";

std::optional<std::string> firstColumnOfFirstRow(const Connection::Outcome& o) {
  if (o.rows.empty() || o.rows.front().empty()) return std::nullopt;
  return o.rows.front().front();
}

Result<void> addFigureColumns(Connection& c) {
  if (auto r = c.exec("BEGIN IMMEDIATE;"); !r) return fail(r.error());
  auto present = c.run(kSummaryColumns, {});
  Result<void> added;
  if (!present) added = fail(present.error());
  std::set<std::string, std::less<>> names;
  if (present)
    for (const auto& row : present->rows) names.insert(row.front());
  for (const auto& [name, type] : kSummaryFigureColumns) {
    if (!added || names.contains(name)) continue;
    added = c.exec(std::string("ALTER TABLE summaries ADD COLUMN ") + name + " " + type + ";");
  }
  auto end = c.exec(added ? "COMMIT;" : "ROLLBACK;");
  if (!added) return added;
  return end;
}

std::string numberText(std::optional<double> v) {
  if (!v) return {};
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, *v);
  return std::string(buf, res.ptr);
}

std::optional<double> numberFrom(std::string_view text) {
  double v = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<std::shared_ptr<Database>> Database::open(const std::string& uri) {
  std::shared_ptr<Database> db(new Database(uri));
  auto writer = Connection::open(uri, kBusyTimeoutMs);
  if (!writer) return fail(writer.error());
  if (auto r = (*writer)->exec(kSchema); !r) return fail(r.error());
  if (auto r = addFigureColumns(**writer); !r) return fail(r.error());
  db->writer_ = std::move(*writer);
  return db;
}

template <class F>
auto Database::withWriter(F&& f) -> decltype(f(std::declval<Connection&>())) {
  std::lock_guard lock(writerMutex_);
  return f(*writer_);
}

template <class F>
auto Database::withReader(F&& f) -> decltype(f(std::declval<Connection&>())) {
  std::unique_ptr<Connection> conn;
  {
    std::unique_lock lock(readersMutex_);
    readerFree_.wait(lock, [&] { return !idleReaders_.empty() || openReaders_ < kMaxReaders; });
    if (!idleReaders_.empty()) {
      conn = std::move(idleReaders_.back());
      idleReaders_.pop_back();
    } else {
      ++openReaders_;
    }
  }
  if (!conn) {
    auto opened = Connection::open(uri_, kBusyTimeoutMs);
    if (!opened) {
      std::lock_guard lock(readersMutex_);
      --openReaders_;
      readerFree_.notify_one();
      return fail(opened.error());
    }
    // Readers never write; NORMAL matches the writer's durability setting.
    (void)(*opened)->exec("PRAGMA synchronous = NORMAL;");
    conn = std::move(*opened);
  }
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
    rows.push_back({std::string(r.id), std::string(r.locations), std::string(r.subscriptionJson)});
  });
  if (!scanned) return fail(scanned.error());
  return rows;
}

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
  return withWriter([&](Connection& c) -> Result<void> {
    auto o = c.run(kUpdateSubscription, {json, locations, id});
    if (!o) return fail(o.error());
    return {};
  });
}

Result<void> Database::insertSubscription(const std::string& id, const std::string& locations,
                                          const std::string& json) {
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

Result<std::optional<SummaryRow>> Database::lookupSummaryRow(const std::string& location) {
  return withReader([&](Connection& c) -> Result<std::optional<SummaryRow>> {
    auto o = c.run(kLookupSummary, {location});
    if (!o) return fail(o.error());
    if (o->rows.empty()) return std::nullopt;
    auto& r = o->rows.front();
    return SummaryRow{std::move(r[0]),        std::move(r[1]),   std::move(r[2]),
                      std::move(r[3]),        numberFrom(r[4]),  numberFrom(r[5]),
                      numberFrom(r[6]),       numberFrom(r[7]),  std::move(r[8])};
  });
}

Result<void> Database::upsertSummaryRow(const std::string& location, const SummaryRow& row) {
  std::string high = numberText(row.highC), low = numberText(row.lowC);
  std::string rain = numberText(row.precipitationMM), wind = numberText(row.windMaxMS);
  return withWriter([&](Connection& c) -> Result<void> {
    auto o = c.run(kUpsertSummary, {location, row.summary, row.day, row.madeAt, row.hoursJSON, high, low, rain,
                                    wind, row.symbolCode});
    if (!o) return fail(o.error());
    return {};
  });
}

Result<std::optional<std::string>> Database::lookupSummary(const std::string& location) {
  auto row = lookupSummaryRow(location);
  if (!row) return fail(row.error());
  if (!*row) return std::nullopt;
  return std::move((*row)->summary);
}

Result<void> Database::upsertSummary(const std::string& location, const std::string& summary) {
  SummaryRow row;
  row.summary = summary;
  return upsertSummaryRow(location, row);
}

}  // namespace sunup::storage
