#include "app/store.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "core/ascii.h"
#include "core/log.h"
#include "storage/open_database.h"

namespace sunup {
namespace {

// "mkdir /srv/data: not a directory", the operating system's reason in the
// form the rest of the log uses.
std::string mkdirError(const std::filesystem::path& path, const std::error_code& ec) {
  return "mkdir " + path.string() + ": " + ascii::lowerFirst(ec.message());
}

}  // namespace

Result<std::shared_ptr<storage::Database>> openStore(const std::string& databaseURL) {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return fail(Error(ec.message()).wrap("failed to get cwd"));

  std::filesystem::path dataDir = cwd / "data";
  std::filesystem::create_directories(dataDir, ec);
  if (ec || !std::filesystem::is_directory(dataDir)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return fail(Error(mkdirError(dataDir, ec)).wrap("failed to create data directory at " + dataDir.string()));
  }
  log::info("data directory created", {{"path", dataDir.string()}});

  auto db = storage::openDatabase(databaseURL);
  if (!db) return fail(db.error().wrap("failed to initialize db"));
  return std::move(*db);
}

}  // namespace sunup
