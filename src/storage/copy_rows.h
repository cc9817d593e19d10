#pragma once

#include <cstddef>

#include "storage/database.h"

namespace sunup::storage {

// Copies every row of `from` into `to`, `batch` registrations to a
// transaction, and then checks that `to` holds as many rows of each table as
// `from` did. Refuses a `to` that holds any row: a copy never merges.
// Returns the counts copied. Nothing may write to either meanwhile.
Result<RowCounts> copyRows(Database& from, Database& to, std::size_t batch = 1000);

}  // namespace sunup::storage
