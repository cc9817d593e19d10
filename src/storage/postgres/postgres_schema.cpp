/*
 * Creates the tables and raises an older database to schema version 3, one version at a time. The
 * base script runs at each start and records version 1 in a database that has none; the stored
 * version then decides which migrations follow. Each script is sent as one multi-statement query,
 * which PostgreSQL runs as a single transaction, so a step and its new version number are stored
 * together or not at all.
 */
#include "storage/postgres/postgres_schema.h"

#include "storage/schema_version.h"

namespace sunup::storage {
namespace {

// A new database also starts at version 1 and climbs through the migrations. CREATE TABLE IF NOT
// EXISTS leaves an existing table as it is, so a column added here would not reach older
// databases; it belongs in a migration.
constexpr const char* kSchema =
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

// From version 1: the day's figures beside the summary text.
constexpr const char* kMigrateTo2 =
    "ALTER TABLE summaries ADD COLUMN IF NOT EXISTS day TEXT, ADD COLUMN IF NOT EXISTS made_at TEXT,\n"
    "  ADD COLUMN IF NOT EXISTS hours_json TEXT, ADD COLUMN IF NOT EXISTS high_c DOUBLE PRECISION,\n"
    "  ADD COLUMN IF NOT EXISTS low_c DOUBLE PRECISION, ADD COLUMN IF NOT EXISTS precipitation_mm DOUBLE PRECISION,\n"
    "  ADD COLUMN IF NOT EXISTS wind_max_ms DOUBLE PRECISION, ADD COLUMN IF NOT EXISTS symbol_code TEXT;\n"
    "UPDATE schema_version SET version = 2 WHERE version < 2;\n";

// From version 2: what replicas share the work by.
constexpr const char* kMigrateTo3 =
    "CREATE TABLE IF NOT EXISTS runs(\n"
    "  location TEXT NOT NULL,\n"
    "  day TEXT NOT NULL,\n"
    "  kind TEXT NOT NULL,\n"
    "  holder TEXT NOT NULL,\n"
    "  lease_until TIMESTAMPTZ NOT NULL,\n"
    "  claims INTEGER NOT NULL DEFAULT 1,\n"
    "  stored BOOLEAN NOT NULL DEFAULT false,\n"
    "  finished BOOLEAN NOT NULL DEFAULT false,\n"
    "  finished_at TIMESTAMPTZ,\n"
    "  PRIMARY KEY (location, day, kind)\n"
    ");\n"
    "CREATE TABLE IF NOT EXISTS deliveries(\n"
    "  id BIGSERIAL PRIMARY KEY,\n"
    "  location TEXT NOT NULL,\n"
    "  day TEXT,\n"
    "  payload TEXT NOT NULL,\n"
    "  recipients BIGINT NOT NULL DEFAULT 0,\n"
    "  shards INTEGER NOT NULL DEFAULT 0,\n"
    "  finished BOOLEAN NOT NULL DEFAULT false,\n"
    "  made_at TIMESTAMPTZ NOT NULL DEFAULT now(),\n"
    "  finished_at TIMESTAMPTZ\n"
    ");\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS deliveries_daily ON deliveries (location, day) WHERE day IS NOT NULL;\n"
    "CREATE TABLE IF NOT EXISTS delivery_shards(\n"
    "  delivery_id BIGINT NOT NULL REFERENCES deliveries (id) ON DELETE CASCADE,\n"
    "  shard INTEGER NOT NULL,\n"
    "  first_after TEXT NOT NULL,\n"
    "  last_id TEXT NOT NULL,\n"
    "  progress TEXT,\n"
    "  holder TEXT,\n"
    "  lease_until TIMESTAMPTZ,\n"
    "  taken_over INTEGER NOT NULL DEFAULT 0,\n"
    "  finished BOOLEAN NOT NULL DEFAULT false,\n"
    "  PRIMARY KEY (delivery_id, shard)\n"
    ");\n"
    "CREATE INDEX IF NOT EXISTS delivery_shards_open ON delivery_shards (delivery_id, shard) WHERE NOT finished;\n"
    "CREATE INDEX IF NOT EXISTS subscriptions_id_bytes ON subscriptions (id COLLATE \"C\");\n"
    "UPDATE schema_version SET version = 3 WHERE version < 3;\n";

// The aggregate returns one row even for an empty table, with a NULL that cellText turns into an
// empty text.
constexpr const char* kSchemaVersionQuery = "SELECT max(version) FROM schema_version";

// Two processes starting on an empty database both create the tables; the
// slower one's transaction fails on the other's, and then finds them.
Result<void> execOnceMore(PQConnection& conn, const char* script) {
  // A failed script leaves nothing behind, so the second run starts from the state the other
  // process committed.
  auto made = conn.exec(script);
  // An unavailable server or lost connection is not tried again here, as the same connection would
  // hardly fare better. The second error, if there is one, is the one returned.
  if (!made && !made.error().is(ErrorKind::unavailable)) made = conn.exec(script);
  return made;
}

}  // namespace

Result<void> bringSchemaUpToDate(PQConnection& conn) {
  if (auto r = execOnceMore(conn, kSchema); !r) return r;
  auto version = conn.run({kSchemaVersionQuery, {}});
  if (!version) return fail(version.error());
  std::string stored = PQntuples(version->get()) ? cellText(version->get(), 0, 0) : "";
  // Has to come before the conversion and the migrations: std::stoi throws on text that is not a
  // number, and a refused version must not be altered.
  if (auto r = checkSchemaVersion(stored); !r) return r;
  int from = std::stoi(stored);
  // The version is read once and not refreshed. From 1 both steps run, from 2 only the second,
  // from 3 neither. If another process migrates in between, IF NOT EXISTS skips what is there and
  // the "version <" condition keeps the number from going down.
  if (from < 2)
    if (auto r = execOnceMore(conn, kMigrateTo2); !r) return fail(r.error().wrap("migrate to schema version 2"));
  if (from < 3)
    if (auto r = execOnceMore(conn, kMigrateTo3); !r) return fail(r.error().wrap("migrate to schema version 3"));
  return {};
}

}  // namespace sunup::storage
