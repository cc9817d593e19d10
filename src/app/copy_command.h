#pragma once

#include "core/error.h"
#include "storage/database.h"

namespace sunup {

// sunup -copy-sqlite-to-database: copies data/data.sqlite under the working
// directory into the empty PostgreSQL database DATABASE_URL names (from the
// environment or .env), and checks the row counts. Returns them. Call it
// before any thread (it reads .env into the environment).
Result<storage::RowCounts> copySQLiteToDatabase();

}  // namespace sunup
