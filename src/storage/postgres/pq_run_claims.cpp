/*
 * Settles which replica does a run, with one row for each location, day and kind. A claim inserts
 * the row or takes over an unfinished one whose lease ran out, and otherwise reads who has it. The
 * winner then renews, marks the summary as stored, and finishes or releases. These four go through
 * update, whose count of changed rows is 1 while the row still carries the holder's name.
 */
#include "storage/postgres/pq_run_claims.h"

#include "storage/postgres/pq_transaction.h"

namespace sunup::storage {
namespace {

// A row whose holder's lease ran out is taken over in the same statement,
// so that of any number of claimers exactly one gets it: the others wait on
// the row's lock and then find the lease running.
constexpr const char* kClaim =
    "INSERT INTO runs (location, day, kind, holder, lease_until) "
    "VALUES ($1, $2, $3, $4, now() + CAST($5 AS INTEGER) * interval '1 second') "
    "ON CONFLICT (location, day, kind) DO UPDATE SET holder = EXCLUDED.holder, "
    "lease_until = EXCLUDED.lease_until, claims = runs.claims + 1 "
    "WHERE runs.lease_until < now() AND NOT runs.finished "
    "RETURNING claims > 1, stored";
constexpr const char* kCurrent = "SELECT holder, finished FROM runs WHERE location = $1 AND day = $2 AND kind = $3";
// Does not test the old lease: a late renewal still works if nobody took the run over in between.
constexpr const char* kRenew =
    "UPDATE runs SET lease_until = now() + CAST($5 AS INTEGER) * interval '1 second' "
    "WHERE location = $1 AND day = $2 AND kind = $3 AND holder = $4 AND NOT finished";
constexpr const char* kMarkStored =
    "UPDATE runs SET stored = true WHERE location = $1 AND day = $2 AND kind = $3 AND holder = $4 AND NOT finished";
// Has no test for finished, so the same holder may repeat it and still get true; coalesce keeps
// the first time.
constexpr const char* kFinish =
    "UPDATE runs SET finished = true, finished_at = coalesce(finished_at, now()) "
    "WHERE location = $1 AND day = $2 AND kind = $3 AND holder = $4";
// Any later transaction's now() is past it.
constexpr const char* kRelease =
    "UPDATE runs SET lease_until = '-infinity' "
    "WHERE location = $1 AND day = $2 AND kind = $3 AND holder = $4 AND NOT finished";

const char* kindText(RunKind kind) { return kind == RunKind::daily ? "daily" : "startup"; }

std::string describe(const RunKey& run) {
  return std::string(kindText(run.kind)) + " run of " + run.location + " on " + run.day;
}

}  // namespace

// A released run is claimed through the conflict branch too, so its next holder also gets
// takenOver. A holder that claims again while its own lease runs gets heldElsewhere, with its own
// name in it.
Result<RunClaim> PQRunClaims::claim(const RunKey& run, const std::string& holder, std::chrono::seconds lease) {
  auto failed = [&](const Error& e) { return fail(e.wrap("failed to claim the " + describe(run))); };
  auto conn = pool_.acquire();
  if (!conn) return failed(conn.error());
  std::string seconds = leaseText(lease);
  auto won = (*conn)->run(
      {kClaim, {run.location.c_str(), run.day.c_str(), kindText(run.kind), holder.c_str(), seconds.c_str()}});
  if (!won) return failed(won.error());
  RunClaim claim;
  if (PQntuples(won->get()) == 1) {
    bool takenOver = cellText(won->get(), 0, 0) == "t";
    claim.outcome = takenOver ? RunClaim::Outcome::takenOver : RunClaim::Outcome::won;
    claim.summaryStored = takenOver && cellText(won->get(), 0, 1) == "t";
    return claim;
  }
  // A separate statement, so the row may have changed or been deleted since the claim failed: the
  // answer tells how things stood at this read.
  auto current = (*conn)->run({kCurrent, {run.location.c_str(), run.day.c_str(), kindText(run.kind)}});
  if (!current) return failed(current.error());
  if (PQntuples(current->get()) != 1) return failed(Error("its row went while it was claimed"));
  claim.holder = cellText(current->get(), 0, 0);
  claim.outcome = cellText(current->get(), 0, 1) == "t" ? RunClaim::Outcome::finished
                                                         : RunClaim::Outcome::heldElsewhere;
  return claim;
}

// The statements share $1 to $4, the run's key and the holder. extra becomes $5 and may be given
// only to a statement that uses it, as PostgreSQL refuses a wrong number of parameters.
Result<int> PQRunClaims::update(const char* sql, const RunKey& run, const std::string& holder, const char* extra) {
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error());
  PQStatement s{sql, {run.location.c_str(), run.day.c_str(), kindText(run.kind), holder.c_str()}};
  if (extra) s.params.push_back(extra);
  auto r = (*conn)->run(s);
  if (!r) return fail(r.error());
  return rowsOf(*r);
}

Result<bool> PQRunClaims::renew(const RunKey& run, const std::string& holder, std::chrono::seconds lease) {
  std::string seconds = leaseText(lease);
  auto r = update(kRenew, run, holder, seconds.c_str());
  if (!r) return fail(r.error().wrap("failed to renew the claim of the " + describe(run)));
  return *r == 1;
}

Result<bool> PQRunClaims::markStored(const RunKey& run, const std::string& holder) {
  auto r = update(kMarkStored, run, holder);
  if (!r) return fail(r.error().wrap("failed to mark the " + describe(run) + " as stored"));
  return *r == 1;
}

Result<bool> PQRunClaims::finish(const RunKey& run, const std::string& holder) {
  auto r = update(kFinish, run, holder);
  if (!r) return fail(r.error().wrap("failed to finish the " + describe(run)));
  return *r == 1;
}

// No row changed is not an error here: the run is finished or another's, and there is nothing to
// hand back.
Result<void> PQRunClaims::release(const RunKey& run, const std::string& holder) {
  auto r = update(kRelease, run, holder);
  if (!r) return fail(r.error().wrap("failed to release the " + describe(run)));
  return {};
}

}  // namespace sunup::storage
