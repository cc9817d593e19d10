#include "storage/postgres/pq_deliveries.h"

#include <chrono>

#include "storage/postgres/pq_change_feed.h"
#include "storage/postgres/pq_transaction.h"

namespace sunup::storage {
namespace {

// Rows another replica is clearing at the same time are left to it, so
// that two makers never wait on each other here; a bounded number at a time.
constexpr const char* kForgetDeliveries =
    "DELETE FROM deliveries WHERE id IN (SELECT id FROM deliveries "
    "WHERE finished AND made_at < now() - interval '7 days' LIMIT 1000 FOR UPDATE SKIP LOCKED)";
constexpr const char* kForgetRuns =
    "DELETE FROM runs WHERE (location, day, kind) IN (SELECT location, day, kind FROM runs "
    "WHERE finished AND finished_at < now() - interval '7 days' LIMIT 1000 FOR UPDATE SKIP LOCKED)";
// A second delivery of the same day waits here for the first one's commit,
// then finds it.
constexpr const char* kInsert =
    "INSERT INTO deliveries (location, day, payload) VALUES ($1, NULLIF($2, ''), $3) "
    "ON CONFLICT (location, day) WHERE day IS NOT NULL DO NOTHING RETURNING id";
constexpr const char* kExisting =
    "SELECT id, recipients, shards FROM deliveries WHERE location = $1 AND day = $2";
// The shards' ends are every shardSize-th of the location's ids in byte
// order, and the last one; each shard starts after the end of the one
// before. One statement, so that the count and the ranges see the same rows.
constexpr const char* kCutShards =
    "WITH matching AS ("
    "  SELECT id COLLATE \"C\" AS id FROM subscriptions WHERE $2 = ANY (string_to_array(locations, ','))),"
    " numbered AS ("
    "  SELECT id, row_number() OVER (ORDER BY id) AS n, count(*) OVER () AS total FROM matching),"
    " ends AS (SELECT id, total FROM numbered WHERE n % CAST($3 AS BIGINT) = 0 OR n = total),"
    " made AS ("
    "  INSERT INTO delivery_shards (delivery_id, shard, first_after, last_id)"
    "  SELECT CAST($1 AS BIGINT), row_number() OVER (ORDER BY id) - 1,"
    "   coalesce(lag(id) OVER (ORDER BY id), ''), id"
    "  FROM ends RETURNING 1)"
    " SELECT (SELECT count(*) FROM made), coalesce((SELECT max(total) FROM ends), 0)";
// Cutting numbers every registration of the city in id order: at ten
// million it took 13-15 s here, past the statement time limit the other
// statements keep, and the delivery failed. It gets a limit of its own,
// for this transaction only.
constexpr std::chrono::seconds kCutTimeLimit{120};
constexpr const char* kCutStatementLimit = "SET LOCAL statement_timeout = '120s'";
constexpr const char* kSetCounts =
    "UPDATE deliveries SET recipients = CAST($2 AS BIGINT), shards = CAST($3 AS INTEGER), finished = (CAST($3 AS INTEGER) = 0), "
    "finished_at = CASE WHEN CAST($3 AS INTEGER) = 0 THEN now() END WHERE id = CAST($1 AS BIGINT)";
constexpr const char* kNotify = "SELECT pg_notify($1, 'delivery:' || $2)";

Result<CreatedDelivery> existing(PQConnection& conn, const DeliveryPlan& plan) {
  auto r = conn.run({kExisting, {plan.location.c_str(), plan.day.c_str()}});
  if (!r) return fail(r.error());
  if (PQntuples(r->get()) != 1) return fail("the day's delivery is neither new nor there");
  CreatedDelivery made;
  made.id = std::stoll(cellText(r->get(), 0, 0));
  made.recipients = std::stoull(cellText(r->get(), 0, 1));
  made.shards = std::uint32_t(std::stoul(cellText(r->get(), 0, 2)));
  made.existed = true;
  return made;
}

Result<CreatedDelivery> cutShards(PQConnection& conn, const DeliveryPlan& plan, std::int64_t id) {
  std::string idText = std::to_string(id);
  std::string size = std::to_string(std::max<std::size_t>(1, plan.shardSize));
  if (auto r = conn.run({kCutStatementLimit, {}}); !r) return fail(r.error());
  auto cut = conn.run({kCutShards, {idText.c_str(), plan.location.c_str(), size.c_str()}},
                      kCutTimeLimit + std::chrono::seconds(5));
  if (!cut) return fail(cut.error());
  CreatedDelivery made;
  made.id = id;
  std::string shards = cellText(cut->get(), 0, 0);
  std::string recipients = cellText(cut->get(), 0, 1);
  made.shards = std::uint32_t(std::stoul(shards));
  made.recipients = std::stoull(recipients);
  auto set = conn.run({kSetCounts, {idText.c_str(), recipients.c_str(), shards.c_str()}});
  if (!set) return fail(set.error());
  return made;
}

Result<CreatedDelivery> make(PQConnection& conn, const DeliveryPlan& plan) {
  for (const char* sql : {kForgetDeliveries, kForgetRuns})
    if (auto r = conn.run({sql, {}}); !r) return fail(r.error().wrap("failed to clear away old rows"));
  auto inserted = conn.run({kInsert, {plan.location.c_str(), plan.day.c_str(), plan.payload.c_str()}});
  if (!inserted) return fail(inserted.error());
  if (PQntuples(inserted->get()) == 0) return existing(conn, plan);
  auto made = cutShards(conn, plan, std::stoll(cellText(inserted->get(), 0, 0)));
  if (!made) return made;
  // In the same transaction: a listener never hears of a delivery it
  // cannot see yet.
  if (auto r = conn.run({kNotify, {kChangeChannel, plan.location.c_str()}}); !r) return fail(r.error());
  return made;
}

}  // namespace

Result<CreatedDelivery> PQDeliveries::create(const DeliveryPlan& plan) {
  auto failed = [&](const Error& e) { return fail(e.wrap("failed to make a delivery to " + plan.location)); };
  auto conn = pool_.acquire();
  if (!conn) return failed(conn.error());
  auto made = inTransaction(**conn, [&] { return make(**conn, plan); });
  if (!made) return failed(made.error());
  return made;
}

}  // namespace sunup::storage
