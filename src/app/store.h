#pragma once

#include <memory>
#include <string>

#include "core/error.h"
#include "storage/database.h"

namespace sunup {

// The database the service keeps its summaries and registrations in: the
// PostgreSQL database `databaseURL` names, or when it is empty
// data/data.sqlite under the working directory. The folder is made when
// missing either way. Logs "data directory created" on every start. The
// SQLite store holds an exclusive lock on data/sunup.lock as long as it
// lives, so that a second process on the same folder fails at once with
// "failed to initialize db: another Sunup process is using data/ (…)".
// Fails with "failed to get cwd: …", "failed to create data directory at
// <path>: …" or "failed to initialize db: …".
Result<std::shared_ptr<storage::Database>> openStore(const std::string& databaseURL);

}  // namespace sunup
