#pragma once

#include <sqlite3.h>

#include <functional>
#include <map>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sunup::storage {

// One SQLite connection with its prepared statements. Not safe for
// concurrent use: the pool hands a connection to one caller at a time.
class Connection {
 public:
  // Opens (or creates) the database named by an SQLite URI file name. Every
  // connection waits up to `busyTimeoutMs` for another connection's write
  // instead of failing with "database is locked".
  static Result<std::unique_ptr<Connection>> open(const std::string& uri, int busyTimeoutMs);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs a script of one or more statements without parameters.
  Result<void> exec(const std::string& script);

  // Runs one statement with every parameter bound as text. Returns the rows
  // (each column as text; NULL as empty) and the number of rows changed.
  struct Outcome {
    std::vector<std::vector<std::string>> rows;
    int changes = 0;
  };
  Result<Outcome> run(const char* sql, std::initializer_list<std::string_view> params);

  // Runs one statement without parameters and hands each row's columns (as
  // text; NULL as empty) to `row`, valid only during the call: a large table
  // is never held whole.
  using RowFunction = std::function<void(std::span<const std::string_view>)>;
  Result<void> forEachRow(const char* sql, const RowFunction& row);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Result<sqlite3_stmt*> prepared(const char* sql);
  // Steps `s` to its end, handing each row to `row`.
  Result<void> step(sqlite3_stmt* s, const RowFunction& row);
  Error lastError() const;

  sqlite3* db_;
  // Keyed by the statement text's address: every statement is a constant.
  std::map<const char*, sqlite3_stmt*> statements_;
};

}  // namespace sunup::storage
