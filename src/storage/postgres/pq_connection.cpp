/*
 * Drives one libpq connection in non-blocking mode, so that each exchange ends by a deadline. A
 * call sends its statement, flushes the output and reads results until libpq reports the end.
 * Errors fall into two groups: those of the connection mark it broken for good, while those the
 * server reports for a statement leave it usable. Pipelines prepare their statements first, send
 * them in one go and then read the answers in the order sent. Messages pass through scrubbed
 * before they leave.
 */
#include "storage/postgres/pq_connection.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

namespace sunup::storage {
namespace {

// A statement's answer may take the server's own time-out and this on top
// (the network, a loaded host) before the client gives the connection up.
constexpr std::chrono::milliseconds kAnswerGrace{2000};

bool isOutcome(ExecStatusType s) { return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK; }

// Classes of SQLSTATE that say "not now" rather than "never": connection
// exceptions (08), insufficient resources (53), operator intervention (57:
// shutdown, cannot connect now, query cancelled by the statement time-out).
bool isTransient(const char* state) {
  // A SQLSTATE has five characters and the first two are its class: 57014, a cancelled query, is
  // transient, while 23505, a duplicate key, is not.
  if (!state || std::strlen(state) != 5) return false;
  return std::strncmp(state, "08", 2) == 0 || std::strncmp(state, "53", 2) == 0 ||
         std::strncmp(state, "57", 2) == 0;
}

}  // namespace

std::string scrubbed(std::string message, const std::string& password) {
  if (!password.empty()) {
    for (auto at = message.find(password); at != std::string::npos; at = message.find(password, at))
      message.replace(at, password.size(), "***");
  }
  // libpq ends its messages with a line end and sets hints on lines of their own.
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  // Joins the lines into one: "a\n\tb\n" has already lost its last line end and comes out as "a;
  // b". A tab inside a line becomes a space.
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] != '\n') {
      out += message[i] == '\t' ? ' ' : message[i];
      continue;
    }
    out += "; ";
    while (i + 1 < message.size() && (message[i + 1] == '\t' || message[i + 1] == ' ')) ++i;
  }
  return out;
}

// Returns a copy that outlives the result. NULL and an empty text both come back empty.
std::string cellText(const PGresult* r, int row, int column) {
  if (PQgetisnull(r, row, column)) return {};
  return std::string(PQgetvalue(r, row, column), PQgetlength(r, row, column));
}

PQConnection::PQConnection(PGconn* conn, const PQSettings& settings)
    : conn_(conn), password_(settings.password), answerTimeout_(settings.statementTimeout + kAnswerGrace) {}

PQConnection::~PQConnection() { PQfinish(conn_); }

Result<std::unique_ptr<PQConnection>> PQConnection::connect(const PQSettings& settings) {
  // libpq counts in whole seconds and takes 0 as "wait forever", so the value is rounded up and
  // kept at 1 or more: 1500 ms gives 2, and 0 ms gives 1.
  auto seconds = std::max<long long>(1, (settings.connectTimeout.count() + 999) / 1000);
  std::string timeout = std::to_string(seconds);
  // Ours first: whatever the operator's URL sets wins. Keepalives find a
  // peer that vanished without a word while the connection is idle.
  const char* keys[] = {"connect_timeout", "application_name", "client_encoding", "keepalives",
                        "keepalives_idle", "keepalives_interval", "keepalives_count", "dbname", nullptr};
  const char* values[] = {timeout.c_str(), "sunup", "UTF8", "1", "30", "10", "3", settings.conninfo.c_str(),
                          nullptr};
  // The final 1 lets libpq expand the dbname entry as a full connection string; entries found in
  // it replace the ones listed before.
  PGconn* raw = PQconnectdbParams(keys, values, 1);
  if (!raw) return fail("out of memory", ErrorKind::unavailable);
  // libpq hands back an object even when connecting failed. Owning it before the status check
  // means PQfinish runs on each early return.
  std::unique_ptr<PQConnection> conn(new PQConnection(raw, settings));
  if (PQstatus(raw) != CONNECTION_OK) return fail(Error(scrubbed(PQerrorMessage(raw), settings.password),
                                                        ErrorKind::unavailable));
  // "relation already exists, skipping" and the like are for a terminal.
  PQsetNoticeProcessor(raw, [](void*, const char*) {}, nullptr);
  // In blocking mode a send could hang inside libpq, out of reach of the deadlines kept by flush.
  if (PQsetnonblocking(raw, 1) != 0) return fail(conn->connectionError("unable to set non-blocking mode"));
  // The server cancels a slow statement itself, and the client's longer limit then serves only for
  // a server that does not answer at all.
  std::string set = "SET statement_timeout = " + std::to_string(settings.statementTimeout.count());
  if (auto r = conn->exec(set.c_str()); !r) return fail(r.error());
  return conn;
}

// The flag is needed beside libpq's status: after a missed deadline the socket may still look
// fine, but a late answer could be taken for that of the next statement.
bool PQConnection::broken() const { return broken_ || PQstatus(conn_) != CONNECTION_OK; }

PQConnection::Clock::time_point PQConnection::deadline() const { return Clock::now() + answerTimeout_; }

// Marks the connection broken for good, as nothing here resets the flag. Use it only where the
// exchange can't be resumed; a statement the server turned down goes through resultError.
Error PQConnection::connectionError(std::string_view what) {
  broken_ = true;
  std::string reason = scrubbed(PQerrorMessage(conn_), password_);
  if (reason.empty()) return Error(std::string(what), ErrorKind::unavailable);
  return Error(std::string(what) + ": " + reason, ErrorKind::unavailable);
}

Error PQConnection::resultError(const PGresult* r) const {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  // Prefers the bare primary message, then the full text, then the name of the status, so the
  // error is not left without words.
  std::string text = primary ? primary : PQresultErrorMessage(r);
  if (text.empty()) text = PQresStatus(PQresultStatus(r));
  bool transient = isTransient(PQresultErrorField(r, PG_DIAG_SQLSTATE)) || PQstatus(conn_) != CONNECTION_OK;
  return Error(scrubbed(std::move(text), password_), transient ? ErrorKind::unavailable : ErrorKind::other);
}

// The deadline is a point in time, so repeated waits share one budget instead of each starting
// afresh.
Result<void> PQConnection::flush(Clock::time_point until) {
  for (;;) {
    int r = PQflush(conn_);
    // PQflush returns 0 once all is sent, 1 while output remains and -1 on failure.
    if (r == 0) return {};
    if (r < 0) return fail(connectionError("unable to send to the database"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{PQsocket(conn_), POLLIN | POLLOUT, 0};
    if (left <= 0 || ::poll(&p, 1, int(left)) == 0) return fail(connectionError("no answer from the database"));
    // libpq must read what the server sends meanwhile, or both sides wait.
    if ((p.revents & POLLIN) && !PQconsumeInput(conn_)) return fail(connectionError("connection lost"));
  }
}

// Returns one result, or a null one where libpq marks the end of a statement's results. The busy
// check comes first because PQgetResult would otherwise block past the deadline.
Result<PQResult> PQConnection::next(Clock::time_point until) {
  for (;;) {
    if (!PQconsumeInput(conn_)) return fail(connectionError("connection lost"));
    if (!PQisBusy(conn_)) return PQResult(PQgetResult(conn_));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (left <= 0) return fail(connectionError("no answer from the database"));
    int ready = ::poll(&p, 1, int(left));
    if (ready == 0) return fail(connectionError("no answer from the database"));
    // A signal that interrupts the wait is no failure: the loop goes round and works out the time
    // left again.
    if (ready < 0 && errno != EINTR) return fail(connectionError("unable to wait for the database"));
  }
}

// Reads up to the null result, since libpq accepts no new command before that. A script gives one
// result per command, and this keeps the first failure or else the last success.
Result<PQResult> PQConnection::finish(Clock::time_point until) {
  PQResult kept;
  for (;;) {
    auto r = next(until);
    if (!r) return fail(r.error());
    if (!*r) break;
    // The first failure is the one to report; otherwise the last result.
    if (!kept || isOutcome(PQresultStatus(kept.get()))) kept = std::move(*r);
  }
  // A null at once means there was no answer to match with the statement, so the connection is
  // given up.
  if (!kept) return fail(connectionError("no result from the database"));
  return kept;
}

Result<void> PQConnection::send(const PQStatement& s) {
  // The null arrays leave the types to the server and mark the parameters as zero-terminated text;
  // the last 0 asks for results as text too.
  if (!PQsendQueryParams(conn_, s.sql, int(s.params.size()), nullptr, s.params.data(), nullptr, nullptr, 0))
    return fail(connectionError("unable to send a statement"));
  return {};
}

// Prepares each distinct statement once per connection and names them s1, s2 and so on. This has
// to happen before pipeline mode, as each one waits for its own answer, with a deadline of its
// own.
Result<void> PQConnection::prepare(std::span<const PQStatement> statements) {
  for (const auto& s : statements) {
    if (prepared_.contains(s.sql)) continue;
    std::string name = "s" + std::to_string(prepared_.size() + 1);
    auto until = deadline();
    if (!PQsendPrepare(conn_, name.c_str(), s.sql, int(s.params.size()), nullptr))
      return fail(connectionError("unable to send a statement"));
    if (auto r = flush(until); !r) return r;
    auto result = finish(until);
    if (!result) return fail(result.error());
    if (!isOutcome(PQresultStatus(result->get()))) return fail(resultError(result->get()));
    // Recorded only after the server has agreed, so a failed attempt is made again next time.
    prepared_.emplace(s.sql, std::move(name));
  }
  return {};
}

Result<PQResult> PQConnection::run(const PQStatement& statement) { return run(statement, answerTimeout_); }

Result<PQResult> PQConnection::run(const PQStatement& statement, std::chrono::milliseconds answerWithin) {
  auto until = Clock::now() + answerWithin;
  if (auto r = send(statement); !r) return fail(r.error());
  if (auto r = flush(until); !r) return fail(r.error());
  auto result = finish(until);
  if (!result) return fail(result.error());
  if (!isOutcome(PQresultStatus(result->get()))) return fail(resultError(result->get()));
  return result;
}

Result<void> PQConnection::exec(const char* script) {
  auto until = deadline();
  // The simple query protocol allows several statements in one text, which the parameter form used
  // by run does not.
  if (!PQsendQuery(conn_, script)) return fail(connectionError("unable to send a statement"));
  if (auto r = flush(until); !r) return fail(r.error());
  auto result = finish(until);
  if (!result) return fail(result.error());
  if (!isOutcome(PQresultStatus(result->get()))) return fail(resultError(result->get()));
  return {};
}

// Statements before one sync run in one implicit transaction, which the
// sync commits, or rolls back when any of them failed.
Result<std::vector<Result<int>>> PQConnection::runPipeline(std::span<const PQStatement> statements, bool atomic) {
  if (auto r = prepare(statements); !r) return fail(r.error());
  // One deadline covers sending and reading the whole batch, however many statements it has; the
  // time spent preparing is not counted.
  auto until = deadline();
  if (!PQenterPipelineMode(conn_)) return fail(connectionError("unable to enter pipeline mode"));
  for (const auto& s : statements) {
    const std::string& name = prepared_.at(s.sql);
    if (!PQsendQueryPrepared(conn_, name.c_str(), int(s.params.size()), s.params.data(), nullptr, nullptr, 0))
      return fail(connectionError("unable to send a statement"));
    // A sync after each statement makes it a transaction of its own, so one failure does not undo
    // its neighbours. In the atomic case the single sync below commits them together.
    if (!atomic && !PQpipelineSync(conn_)) return fail(connectionError("unable to send a sync"));
  }
  if (atomic && !PQpipelineSync(conn_)) return fail(connectionError("unable to send a sync"));
  if (auto r = flush(until); !r) return fail(r.error());
  auto results = readPipeline(statements.size(), atomic, until);
  if (!results) return results;
  // libpq leaves pipeline mode only when all results, syncs included, have been read, so this must
  // follow readPipeline.
  if (!PQexitPipelineMode(conn_)) return fail(connectionError("unable to leave pipeline mode"));
  return results;
}

// Reads up to the next sync mark. The outer result fails when the connection does; the optional
// inside holds an error met on the way, and is empty if the commit went through.
Result<std::optional<Error>> PQConnection::readSync(Clock::time_point until) {
  std::optional<Error> failed;
  for (;;) {
    auto r = next(until);
    if (!r) return fail(r.error());
    // Null results only separate the answers in a pipeline; the sync mark is what ends this loop.
    if (!*r) continue;
    auto status = PQresultStatus(r->get());
    if (status == PGRES_PIPELINE_SYNC) return failed;
    // An error between the statements' results and the sync is the commit's.
    if (!failed && !isOutcome(status) && status != PGRES_PIPELINE_ABORTED) failed = resultError(r->get());
  }
}

Result<std::vector<Result<int>>> PQConnection::readPipeline(std::size_t count, bool atomic,
                                                            Clock::time_point until) {
  std::vector<Result<int>> out;
  std::optional<Error> first;
  for (std::size_t i = 0; i < count; ++i) {
    auto r = finish(until);
    if (!r) return fail(r.error());
    auto status = PQresultStatus(r->get());
    if (isOutcome(status)) {
      // The count comes as text, which is empty for commands that have none and then converts to
      // 0.
      out.emplace_back(std::atoi(PQcmdTuples(r->get())));
    } else {
      Error e = status == PGRES_PIPELINE_ABORTED ? Error("rolled back with the statements sent with it")
                                                 : resultError(r->get());
      if (!first && status != PGRES_PIPELINE_ABORTED) first = e;
      out.emplace_back(fail(e));
    }
    if (atomic) continue;
    auto commit = readSync(until);
    if (!commit) return fail(commit.error());
    // A statement can succeed and its commit still fail, and then its row count must not stand. If
    // the statement itself failed, its own error is kept.
    if (*commit && out.back()) out.back() = fail(**commit);
  }
  if (!atomic) return out;
  auto commit = readSync(until);
  if (!commit) return fail(commit.error());
  // With no failed statement, the commit's error, if any, becomes the cause.
  if (!first) first = *commit;
  // One failure undoes the whole batch, so the successes are overwritten too: if the second of
  // three inserts hits a duplicate key, all three report that error.
  if (first)
    for (auto& r : out) r = fail(*first);
  return out;
}

// Returns as soon as at least one payload is there, or with an empty list once the time is up. A
// timeout of 0 takes what has already arrived without waiting.
Result<std::vector<std::string>> PQConnection::notifications(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  std::vector<std::string> payloads;
  for (;;) {
    // A server that stops sends its reason as a notice and closes: the read
    // of the close is what fails here.
    if (!PQconsumeInput(conn_)) return fail(connectionError("connection lost"));
    while (PGnotify* n = PQnotifies(conn_)) {
      payloads.emplace_back(n->extra ? n->extra : "");
      // libpq allocates each notification and leaves it to the caller to free; the payload has
      // been copied by then.
      PQfreemem(n);
    }
    // Payloads read just before a close are still delivered, as the status is looked at only
    // afterwards.
    if (!payloads.empty()) return payloads;
    if (PQstatus(conn_) != CONNECTION_OK) return fail(connectionError("connection lost"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return payloads;
    pollfd p{PQsocket(conn_), POLLIN, 0};
    if (::poll(&p, 1, int(left)) < 0 && errno != EINTR) return fail(connectionError("unable to wait for the database"));
  }
}

}  // namespace sunup::storage
