#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.h"

namespace sunup::storage {

struct PQResultFree {
  void operator()(PGresult* r) const noexcept { PQclear(r); }
};
using PQResult = std::unique_ptr<PGresult, PQResultFree>;

// How every connection is made and how long any answer may take.
struct PQSettings {
  std::string conninfo;  // a postgres:// URI or a key=value list; holds a password
  std::string password;  // the one conninfo holds, scrubbed from every message
  std::chrono::milliseconds connectTimeout{5000};
  // Set as the server's statement_timeout, and waited for by the client
  // with a grace on top, so that a server that stopped answering costs no
  // more than this either.
  std::chrono::milliseconds statementTimeout{5000};
};

// One statement with its parameters as text (NUL-terminated, owned by the
// caller until the statement has run).
struct PQStatement {
  const char* sql;
  std::vector<const char*> params;
};

// One libpq connection in non-blocking mode: every wait has a deadline. Not
// safe for concurrent use: a pool hands it to one caller at a time. After a
// failure of the connection itself (ErrorKind::unavailable, broken()) it is
// of no further use.
class PQConnection {
 public:
  // Connects and sets the statement time-out. Errors carry libpq's reason
  // with the password scrubbed, ErrorKind::unavailable.
  static Result<std::unique_ptr<PQConnection>> connect(const PQSettings& settings);
  ~PQConnection();
  PQConnection(const PQConnection&) = delete;
  PQConnection& operator=(const PQConnection&) = delete;

  bool broken() const;

  // One statement; the result of a query or a command.
  Result<PQResult> run(const PQStatement& statement);
  // The same, with a wait for the answer of its own instead of the
  // statement time-out's (a statement that set another time-out for its
  // transaction); the connection is broken when it passes.
  Result<PQResult> run(const PQStatement& statement, std::chrono::milliseconds answerWithin);
  // A script of statements without parameters.
  Result<void> exec(const char* script);

  // Sends every statement in one pipeline, one round trip. Their texts must
  // be constants: each is prepared on the connection on first use and kept
  // by its address. `atomic`: inside
  // one transaction, so that they commit together with one flush of the
  // server's log, or not at all (then every entry is an error). Otherwise
  // each commits on its own. The outer error is a failure of the connection
  // (then whether any of them committed is unknown) or of a preparation (then
  // none ran). Each entry holds the
  // number of rows the statement changed.
  Result<std::vector<Result<int>>> runPipeline(std::span<const PQStatement> statements, bool atomic);

  // After LISTEN: the payloads of the notifications already read, or else
  // of those that arrive within `timeout` (none when it passes quietly).
  // ErrorKind::unavailable once the connection is lost.
  Result<std::vector<std::string>> notifications(std::chrono::milliseconds timeout);

 private:
  PQConnection(PGconn* conn, const PQSettings& settings);
  using Clock = std::chrono::steady_clock;
  Clock::time_point deadline() const;
  Result<void> send(const PQStatement& statement);
  // Prepares what `statements` use that this connection has not yet.
  Result<void> prepare(std::span<const PQStatement> statements);
  Result<void> flush(Clock::time_point deadline);
  // The next result; nullptr ends one statement's results.
  Result<PQResult> next(Clock::time_point deadline);
  // Reads one statement's results up to its end; the last one is kept.
  Result<PQResult> finish(Clock::time_point deadline);
  // Reads up to the next sync: the commit's error, if any.
  Result<std::optional<Error>> readSync(Clock::time_point deadline);
  Result<std::vector<Result<int>>> readPipeline(std::size_t count, bool atomic, Clock::time_point deadline);
  Error connectionError(std::string_view what);
  Error resultError(const PGresult* r) const;

  PGconn* conn_;
  std::string password_;
  std::chrono::milliseconds answerTimeout_;
  bool broken_ = false;
  std::map<const char*, std::string> prepared_;  // statement text → its name here
};

// The text of a result's cell, "" for NULL.
std::string cellText(const PGresult* r, int row, int column);

// `message` without `password` and folded onto one line.
std::string scrubbed(std::string message, const std::string& password);

}  // namespace sunup::storage
