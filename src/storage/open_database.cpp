/*
 * Opens the service's store, choosing the engine by whether a database URL is given: an empty one
 * means SQLite, any other PostgreSQL. A build without libpq refuses a URL rather than falling back
 * to SQLite, so data never lands in a local file unnoticed. Both paths return the same shared base
 * pointer, so callers need not know the engine.
 */
#include "storage/open_database.h"

#include "storage/sqlite_database.h"

#if SUNUP_WITH_POSTGRES
#include <libpq-fe.h>

#include "storage/postgres/postgres_database.h"
#endif

namespace sunup::storage {
#if SUNUP_WITH_POSTGRES
namespace {

// libpq's reason for refusing a connection string quotes the part it
// stopped at, which may be the password: the quotes lose their contents.
std::string withoutQuotedParts(std::string_view message) {
  std::string out;
  bool quoted = false;
  for (char c : message) {
    if (c == '"') {
      // The opening quote is kept and the closing one gets an ellipsis before it, so "abc" comes
      // out as "…". If a quote is never closed, everything after it is dropped.
      out += quoted ? "…\"" : "\"";
      quoted = !quoted;
    } else if (!quoted && c != '\n') {
      out += c;
    }
  }
  return out;
}

// The connection string's settings: the password, and whether it parses.
Result<PQSettings> settingsFor(const std::string& databaseURL) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(databaseURL.c_str(), &error);
  if (!options) {
    // libpq leaves the message null when it ran out of memory.
    std::string reason = error ? withoutQuotedParts(error) : "out of memory";
    PQfreemem(error);
    return fail("invalid DATABASE_URL: " + reason);
  }
  PQSettings settings;
  settings.conninfo = databaseURL;
  // The array ends with an entry whose keyword is null; a setting absent from the string may have
  // a null value.
  for (auto* o = options; o->keyword; ++o) {
    if (std::string_view(o->keyword) == "password" && o->val) settings.password = o->val;
  }
  PQconninfoFree(options);
  return settings;
}

}  // namespace
#endif

Result<std::shared_ptr<Database>> openSQLite(const std::string& uri) {
  auto db = SQLiteDatabase::open(uri);
  if (!db) return fail(db.error());
  return std::shared_ptr<Database>(std::move(*db));
}

Result<std::shared_ptr<Database>> openPostgres(const std::string& databaseURL) {
#if !SUNUP_WITH_POSTGRES
  (void)databaseURL;
  return fail("DATABASE_URL is set, but this build has no PostgreSQL store (built without libpq)");
#else
  auto settings = settingsFor(databaseURL);
  if (!settings) return fail(settings.error());
  auto db = PostgresDatabase::open(std::move(*settings));
  if (!db) return fail(db.error());
  return std::shared_ptr<Database>(std::move(*db));
#endif
}

Result<std::shared_ptr<Database>> openDatabase(const std::string& databaseURL, const std::string& sqliteURI) {
  return databaseURL.empty() ? openSQLite(sqliteURI) : openPostgres(databaseURL);
}

}  // namespace sunup::storage
