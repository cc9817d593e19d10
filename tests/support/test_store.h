#pragma once

#include <map>
#include <ostream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/error.h"
#include "storage/database.h"

namespace sunup::testing {

// The two engines a store test runs on.
enum class Engine { sqlite, postgres };

void PrintTo(Engine engine, std::ostream* os);

// Both, or SQLite alone in a build without the PostgreSQL store.
std::vector<Engine> storeEngines();
// "SQLite", "PostgreSQL": names of parameterised cases.
std::string engineName(const ::testing::TestParamInfo<Engine>& info);

// A fresh store of one engine for one test: the service's file under
// `workDir`/data, or a database of its own on the process's shared
// PostgreSQL server.
class TestStore {
 public:
  static Result<TestStore> make(Engine engine, const std::string& workDir);

  Engine engine() const { return engine_; }
  // A handle on it, as the service opens it.
  Result<std::shared_ptr<storage::Database>> open() const;
  // What a service's environment needs to run on it: DATABASE_URL or nothing.
  std::map<std::string, std::string> env() const;
  // Runs SQL on it behind the service's back (set-up, damage).
  Result<void> execute(const std::string& sql) const;

 private:
  Engine engine_ = Engine::sqlite;
  std::string sqliteURI_;
  std::string databaseURL_;
};

}  // namespace sunup::testing
