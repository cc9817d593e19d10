/*
 * Checks that a target URL is set and that the source file exists before opening either database,
 * then hands both to copyRows. The first error ends the run.
 */
#include "app/copy_command.h"

#include <filesystem>

#include "core/config.h"
#include "core/dotenv.h"
#include "storage/copy_rows.h"
#include "storage/open_database.h"

namespace sunup {

Result<storage::RowCounts> copySQLiteToDatabase() {
  loadDotenvFile(".env");
  std::string url = processEnv("DATABASE_URL").value_or("");
  if (url.empty()) return fail("DATABASE_URL is not set: it names the database to copy into");
  std::error_code ec;
  // With ec passed, a failed look-up counts as no file instead of throwing.
  if (!std::filesystem::is_regular_file("data/data.sqlite", ec))
    return fail("no data/data.sqlite in the working directory to copy");
  // mode=rw: a missing file is an error, not a new empty database.
  auto from = storage::openSQLite("file:data/data.sqlite?mode=rw");
  if (!from) return fail(from.error().wrap("failed to open data/data.sqlite"));
  auto to = storage::openPostgres(url);
  if (!to) return fail(to.error().wrap("failed to initialize db"));
  return storage::copyRows(**from, **to);
}

}  // namespace sunup
