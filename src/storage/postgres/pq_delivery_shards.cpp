/*
 * Shares out the shards of deliveries among competing replicas under leases that expire, and keeps
 * how far each shard got. A claim takes the lowest shard that is unfinished and has no holder or
 * an expired lease. Its holder then pages through the subscriptions in the shard's range, records
 * progress, which extends the lease too, and ends with a finish or a release. All this state lives
 * in the database, so each call may use a different pooled connection. The updates after a claim
 * match on the holder's name, and the number of rows changed tells whether the shard was still the
 * caller's.
 */
#include "storage/postgres/pq_delivery_shards.h"

#include "storage/postgres/pq_change_feed.h"
#include "storage/postgres/pq_transaction.h"

namespace sunup::storage {
namespace {

// SKIP LOCKED: claimers at once each get a shard of their own instead of
// queueing on the first. A shard someone held whose lease ran out counts as
// taken over; a released one has no holder.
constexpr const char* kClaim =
    "WITH next AS ("
    "  SELECT delivery_id, shard, holder IS NOT NULL AS was_held FROM delivery_shards"
    "  WHERE NOT finished AND (holder IS NULL OR lease_until < now())"
    "  ORDER BY delivery_id, shard LIMIT 1 FOR UPDATE SKIP LOCKED)"
    " UPDATE delivery_shards s SET holder = $1, lease_until = now() + CAST($2 AS INTEGER) * interval '1 second',"
    "  taken_over = s.taken_over + CASE WHEN next.was_held THEN 1 ELSE 0 END"
    " FROM next, deliveries d"
    " WHERE s.delivery_id = next.delivery_id AND s.shard = next.shard AND d.id = s.delivery_id"
    " RETURNING s.delivery_id, s.shard, d.location, d.payload, coalesce(s.progress, s.first_after), s.last_id,"
    "  next.was_held";
// The range leaves out its start and includes its end: after shards ending at "c" and "f", the
// second reads ids above "c" up to "f" itself. The "C" collation has to be the one the shards were
// cut with; another order could skip ids or send to some twice. The location is tested again
// because ids of other locations lie in the same range.
constexpr const char* kRows =
    "SELECT id, locations, subscription_json FROM subscriptions "
    "WHERE id COLLATE \"C\" > $1 AND id COLLATE \"C\" <= $2 AND $3 = ANY (string_to_array(locations, ',')) "
    "ORDER BY id COLLATE \"C\" LIMIT CAST($4 AS BIGINT)";
// An empty sentThrough keeps what was recorded.
constexpr const char* kProgress =
    "UPDATE delivery_shards SET progress = coalesce(NULLIF($4, ''), progress), "
    "lease_until = now() + CAST($5 AS INTEGER) * interval '1 second' "
    "WHERE delivery_id = CAST($1 AS BIGINT) AND shard = CAST($2 AS INTEGER) AND holder = $3 AND NOT finished "
    "AND lease_until >= now()";
// Finishers of one delivery's shards take its row's lock first, so that the
// last of them sees every other shard finished and only it says so.
constexpr const char* kLockDelivery = "SELECT recipients FROM deliveries WHERE id = CAST($1 AS BIGINT) FOR UPDATE";
// The lease is not tested here: a holder that finishes late still succeeds as long as nobody else
// has claimed the shard.
constexpr const char* kFinish =
    "UPDATE delivery_shards SET finished = true, progress = last_id "
    "WHERE delivery_id = CAST($1 AS BIGINT) AND shard = CAST($2 AS INTEGER) AND holder = $3 AND NOT finished";
// Changes a row only once no shard is left unfinished: of three shards, the first two finishers
// change none and the third changes one. It must run after kFinish in the same transaction, or the
// caller's own shard would still count as unfinished.
constexpr const char* kFinishDelivery =
    "UPDATE deliveries SET finished = true, finished_at = now() WHERE id = CAST($1 AS BIGINT) AND NOT finished "
    "AND NOT EXISTS (SELECT 1 FROM delivery_shards WHERE delivery_id = CAST($1 AS BIGINT) AND NOT finished)";
// Clearing the holder lets the next claimer have the shard at once and keeps that claim from
// counting as a takeover.
constexpr const char* kRelease =
    "UPDATE delivery_shards SET holder = NULL, lease_until = NULL, progress = coalesce(NULLIF($4, ''), progress) "
    "WHERE delivery_id = CAST($1 AS BIGINT) AND shard = CAST($2 AS INTEGER) AND holder = $3 AND NOT finished";
constexpr const char* kNotify = "SELECT pg_notify($1, 'delivery:' || $2)";

std::string describe(const ShardClaim& shard) {
  return "shard " + std::to_string(shard.shard) + " of delivery " + std::to_string(shard.deliveryId);
}

// One answer for a shard that was taken over, released or already finished, or whose delivery is
// gone: a count of zero rows does not tell these apart.
Error notHeld() { return Error("it is no longer this replica's", ErrorKind::notFound); }

// Reads the columns by position, in the order of kClaim's RETURNING list, so the two must change
// together. afterId is the recorded progress where there is one: a shard from "c" to "f" that got
// to "d" resumes after "d".
ShardClaim shardFrom(const PGresult* r) {
  ShardClaim claim;
  claim.deliveryId = std::stoll(cellText(r, 0, 0));
  claim.shard = std::uint32_t(std::stoul(cellText(r, 0, 1)));
  claim.location = cellText(r, 0, 2);
  claim.payload = cellText(r, 0, 3);
  claim.afterId = cellText(r, 0, 4);
  claim.lastId = cellText(r, 0, 5);
  claim.takenOver = cellText(r, 0, 6) == "t";
  return claim;
}

// Must run inside a transaction, since the lock on the delivery's row lasts only until the
// transaction ends. Without it two last finishers could each miss the other's uncommitted shard,
// and the delivery would stay unfinished.
Result<FinishedShard> finishIn(PQConnection& conn, const char* id, const char* shard, const char* holder) {
  auto locked = conn.run({kLockDelivery, {id}});
  if (!locked) return fail(locked.error());
  if (PQntuples(locked->get()) != 1) return fail(notHeld());
  FinishedShard out;
  out.recipients = std::stoull(cellText(locked->get(), 0, 0));
  auto finished = conn.run({kFinish, {id, shard, holder}});
  if (!finished) return fail(finished.error());
  if (rowsOf(*finished) != 1) return fail(notHeld());
  auto last = conn.run({kFinishDelivery, {id}});
  if (!last) return fail(last.error());
  // No row changed is a normal outcome here: other shards are still open.
  out.deliveryFinished = rowsOf(*last) == 1;
  return out;
}

}  // namespace

// A single statement, so it needs no explicit transaction. An empty result does not mean that the
// work is done: the shards left may be under running leases or locked by another claimer at that
// moment.
Result<std::optional<ShardClaim>> PQDeliveryShards::claim(const std::string& holder, std::chrono::seconds lease) {
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error().wrap("failed to claim a shard"));
  std::string seconds = leaseText(lease);
  auto r = (*conn)->run({kClaim, {holder.c_str(), seconds.c_str()}});
  if (!r) return fail(r.error().wrap("failed to claim a shard"));
  if (PQntuples(r->get()) == 0) return std::nullopt;
  return shardFrom(r->get());
}

// Reads one page. The caller passes the last id it got as the next afterId, and a page shorter
// than the limit is the range's last. The holder is not checked here; recordProgress does that.
// The connection stays leased while the callback runs, so a callback that takes another from the
// same pool could wait on itself.
Result<void> PQDeliveryShards::forEachRow(const ShardClaim& shard, const std::string& afterId, std::size_t limit,
                                          const std::function<void(const SubscriptionRowView&)>& row) {
  auto failed = [&](const Error& e) { return fail(e.wrap("failed to read the registrations of " + describe(shard))); };
  auto conn = pool_.acquire();
  if (!conn) return failed(conn.error());
  std::string count = std::to_string(limit);
  auto r = (*conn)->run({kRows, {afterId.c_str(), shard.lastId.c_str(), shard.location.c_str(), count.c_str()}});
  if (!r) return failed(r.error());
  const PGresult* rows = r->get();
  // The views point into the result and end with it, so a callback must copy what it wants to
  // keep. A NULL cell comes out as an empty view.
  auto cell = [&](int i, int c) { return std::string_view(PQgetvalue(rows, i, c), PQgetlength(rows, i, c)); };
  for (int i = 0, n = PQntuples(rows); i < n; ++i) row({cell(i, 0), cell(i, 1), cell(i, 2)});
  return {};
}

// False is no failure of the database: the shard is finished, has another holder, or its lease ran
// out, even if nobody has claimed it since. The new lease counts from now, not from the old end:
// 30 seconds recorded 10 seconds into a lease run until second 40.
Result<bool> PQDeliveryShards::recordProgress(const ShardClaim& shard, const std::string& holder,
                                              const std::string& sentThrough, std::chrono::seconds lease) {
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error().wrap("failed to record the progress of " + describe(shard)));
  std::string id = std::to_string(shard.deliveryId), number = std::to_string(shard.shard), seconds = leaseText(lease);
  auto r = (*conn)->run(
      {kProgress, {id.c_str(), number.c_str(), holder.c_str(), sentThrough.c_str(), seconds.c_str()}});
  if (!r) return fail(r.error().wrap("failed to record the progress of " + describe(shard)));
  return rowsOf(*r) == 1;
}

Result<FinishedShard> PQDeliveryShards::finish(const ShardClaim& shard, const std::string& holder) {
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error().wrap("failed to finish " + describe(shard)));
  std::string id = std::to_string(shard.deliveryId), number = std::to_string(shard.shard);
  auto r = inTransaction(**conn, [&] { return finishIn(**conn, id.c_str(), number.c_str(), holder.c_str()); });
  if (!r) return fail(r.error().wrap("failed to finish " + describe(shard)));
  return r;
}

// Unlike recordProgress, this reports a lost shard as an error, but accepts an expired lease while
// the holder's name still stands.
Result<void> PQDeliveryShards::release(const ShardClaim& shard, const std::string& holder,
                                       const std::string& sentThrough) {
  auto conn = pool_.acquire();
  if (!conn) return fail(conn.error().wrap("failed to release " + describe(shard)));
  std::string id = std::to_string(shard.deliveryId), number = std::to_string(shard.shard);
  auto released = inTransaction(**conn, [&]() -> Result<void> {
    auto r = (*conn)->run({kRelease, {id.c_str(), number.c_str(), holder.c_str(), sentThrough.c_str()}});
    if (!r) return fail(r.error());
    if (rowsOf(*r) != 1) return fail(notHeld());
    // PostgreSQL delivers a notification only at commit, so whoever is woken by it finds the shard
    // already free.
    auto told = (*conn)->run({kNotify, {kChangeChannel, shard.location.c_str()}});
    if (!told) return fail(told.error());
    return {};
  });
  if (!released) return fail(released.error().wrap("failed to release " + describe(shard)));
  return {};
}

}  // namespace sunup::storage
