#pragma once

#include <memory>
#include <string>

#include "storage/database.h"

namespace sunup::storage {

// The file the store lives in when no DATABASE_URL names another.
inline constexpr const char* kDefaultSQLiteURI = "file:data/data.sqlite";

// The store the service runs on: PostgreSQL when `databaseURL` (a
// postgres:// or postgresql:// URI, or libpq's key=value list) is set, else
// the SQLite file `sqliteURI`. Errors are the engine's reason, never the
// password.
Result<std::shared_ptr<Database>> openDatabase(const std::string& databaseURL,
                                               const std::string& sqliteURI = kDefaultSQLiteURI);

// The SQLite store named by an SQLite URI ("file:data/data.sqlite").
Result<std::shared_ptr<Database>> openSQLite(const std::string& uri);

// The PostgreSQL store named by `databaseURL`.
Result<std::shared_ptr<Database>> openPostgres(const std::string& databaseURL);

}  // namespace sunup::storage
