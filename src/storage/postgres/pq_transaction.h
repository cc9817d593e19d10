#pragma once

#include <chrono>
#include <string>

#include "storage/postgres/pq_connection.h"

namespace sunup::storage {

// Runs `body` (returning a Result) between BEGIN and COMMIT on `conn`. A
// failure of the body rolls the transaction back and is what is returned.
template <class F>
auto inTransaction(PQConnection& conn, F&& body) -> decltype(body()) {
  if (auto r = conn.exec("BEGIN"); !r) return fail(r.error());
  auto result = body();
  if (!result) {
    // The body's error is the one to report; a broken connection ends the
    // transaction on the server without a word.
    if (!conn.broken()) (void)conn.exec("ROLLBACK");
    return result;
  }
  if (auto r = conn.exec("COMMIT"); !r) return fail(r.error());
  return result;
}

// The number of rows a command changed or a query returned.
inline int rowsOf(const PQResult& r) {
  return PQresultStatus(r.get()) == PGRES_TUPLES_OK ? PQntuples(r.get()) : std::atoi(PQcmdTuples(r.get()));
}

// A lease as the statements bind it: whole seconds, at least one.
inline std::string leaseText(std::chrono::seconds lease) {
  return std::to_string(std::max<long long>(1, lease.count()));
}

}  // namespace sunup::storage
