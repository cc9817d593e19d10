/*
 * Wraps an SQLite handle and turns its result codes into Results. run and forEachRow share one
 * path: prepared finds or compiles the statement, a Reset guard readies it for its next use, and
 * step walks the rows. run copies them out, while forEachRow passes on views into SQLite's own
 * memory.
 */
#include "storage/sqlite.h"

namespace sunup::storage {

Result<std::unique_ptr<Connection>> Connection::open(const std::string& uri, int busyTimeoutMs) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so callers must keep it to one
  // thread at a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(uri.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle, which carries the message and must be closed.
    // It is null when SQLite could not allocate it; closing null does nothing.
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    return fail(msg);
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busyTimeoutMs);
  return std::unique_ptr<Connection>(new Connection(db));
}

Connection::~Connection() {
  // Finalized first, because sqlite3_close refuses to close a connection that still has
  // statements.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

Error Connection::lastError() const { return Error(sqlite3_errmsg(db_)); }

Result<void> Connection::exec(const std::string& script) {
  char* msg = nullptr;
  // Stops at the first failing statement; the effects of earlier ones stay unless the script
  // wrapped them in a transaction.
  if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : sqlite3_errmsg(db_);
    sqlite3_free(msg);
    return fail(text);
  }
  return {};
}

Result<sqlite3_stmt*> Connection::prepared(const char* sql) {
  // Compares addresses, not text, so a reused buffer would find the statement compiled for its
  // former content.
  auto it = statements_.find(sql);
  if (it != statements_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
    return fail(lastError());
  statements_.emplace(sql, stmt);
  return stmt;
}

namespace {

// Clears a statement for its next use, however the use ended.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    // Also needed when a step fails or a row callback throws: an unfinished statement would keep
    // its read transaction open and refuse new bindings.
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

Result<void> Connection::step(sqlite3_stmt* s, const RowFunction& row) {
  std::vector<std::string_view> columns;
  for (;;) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return fail(lastError());
    int n = sqlite3_column_count(s);
    columns.clear();
    for (int c = 0; c < n; ++c) {
      // Text is asked for before its length, as the call may convert the value and so change the
      // byte count. The pointer holds only until the next step.
      const unsigned char* text = sqlite3_column_text(s, c);
      int len = sqlite3_column_bytes(s, c);
      columns.emplace_back(text ? std::string_view(reinterpret_cast<const char*>(text), len) : std::string_view());
    }
    row(columns);
  }
}

Result<Connection::Outcome> Connection::run(const char* sql, std::initializer_list<std::string_view> params) {
  auto stmt = prepared(sql);
  if (!stmt) return fail(stmt.error());
  sqlite3_stmt* s = *stmt;
  Reset reset{s};

  // SQLite numbers parameters from 1: {json, locations, id} become 1, 2 and 3.
  int i = 1;
  for (std::string_view p : params) {
    if (sqlite3_bind_text(s, i++, p.data(), int(p.size()), SQLITE_TRANSIENT) != SQLITE_OK)
      return fail(lastError());
  }
  Outcome out;
  auto stepped = step(s, [&](std::span<const std::string_view> columns) {
    out.rows.emplace_back(columns.begin(), columns.end());
  });
  if (!stepped) return fail(stepped.error());
  // Meaningful only after an insert, update or delete; a SELECT leaves the count of the
  // connection's previous write.
  out.changes = sqlite3_changes(sqlite3_db_handle(s));
  return out;
}

Result<void> Connection::forEachRow(const char* sql, const RowFunction& row) {
  auto stmt = prepared(sql);
  if (!stmt) return fail(stmt.error());
  Reset reset{*stmt};
  return step(*stmt, row);
}

}  // namespace sunup::storage
