/*
 * Lets one test body run on either SQLite or PostgreSQL. TestStore::make() settles where the data
 * lives, a file path or a new database on the shared server, and open(), env() and execute() then
 * pick the matching address by engine_.
 */
#include "support/test_store.h"

#include <filesystem>

#include "storage/open_database.h"
#include "storage/sqlite.h"
#include "support/postgres_server.h"

namespace sunup::testing {

std::vector<Engine> storeEngines() {
#if SUNUP_WITH_POSTGRES
  return {Engine::sqlite, Engine::postgres};
#else
  return {Engine::sqlite};
#endif
}

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it must stay
// in Engine's namespace.
void PrintTo(Engine engine, std::ostream* os) { *os << (engine == Engine::sqlite ? "SQLite" : "PostgreSQL"); }

std::string engineName(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::sqlite ? "SQLite" : "PostgreSQL";
}

Result<TestStore> TestStore::make(Engine engine, const std::string& workDir) {
  TestStore store;
  store.engine_ = engine;
  if (engine == Engine::sqlite) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(workDir) / "data", ec);
    if (ec) return fail("mkdir data: " + ec.message());
    // Only the folder is made here; the file is not touched until open() or execute().
    store.sqliteURI_ = "file:" + (std::filesystem::path(workDir) / "data" / "data.sqlite").string();
    return store;
  }
  auto server = PostgresServer::shared();
  if (!server) return fail(server.error().wrap("start PostgreSQL"));
  auto url = (*server)->createDatabase();
  if (!url) return fail(url.error().wrap("create a database"));
  store.databaseURL_ = *url;
  return store;
}

Result<std::shared_ptr<storage::Database>> TestStore::open() const {
  return engine_ == Engine::sqlite ? storage::openSQLite(sqliteURI_) : storage::openPostgres(databaseURL_);
}

std::map<std::string, std::string> TestStore::env() const {
  if (engine_ == Engine::sqlite) return {};
  return {{"DATABASE_URL", databaseURL_}};
}

Result<void> TestStore::execute(const std::string& sql) const {
  if (engine_ == Engine::sqlite) {
    // Uses a connection of its own, apart from the handles open() gives out.
    auto conn = storage::Connection::open(sqliteURI_, 5000);
    if (!conn) return fail(conn.error());
    return (*conn)->exec(sql);
  }
  auto server = PostgresServer::shared();
  if (!server) return fail(server.error());
  // Takes what follows the last slash, so a URL ending in "/t7" gives "t7"; the URL must therefore
  // end with the name, with no parameters after it.
  auto name = databaseURL_.substr(databaseURL_.rfind('/') + 1);
  auto r = (*server)->psql(name, sql);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace sunup::testing
