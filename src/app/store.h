#pragma once

#include <memory>

#include "core/error.h"
#include "storage/database.h"

namespace sunup {

// The database the service keeps its summaries and registrations in:
// data/data.sqlite under the working directory, the folder made when
// missing. Logs "data directory created" on every start. Fails with
// "failed to get cwd: …", "failed to create data directory at <path>: …"
// or "failed to initialize db: …".
Result<std::shared_ptr<storage::Database>> openStore();

}  // namespace sunup
