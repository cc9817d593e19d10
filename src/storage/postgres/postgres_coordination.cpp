/*
 * Deletes a registration through the store's write queue and opens change feeds on connections of
 * their own.
 */
#include "storage/postgres/postgres_coordination.h"

#include "storage/postgres/pq_change_feed.h"

namespace sunup::storage {
namespace {

constexpr const char* kDeleteIfUnchanged = "DELETE FROM subscriptions WHERE id = $1 AND subscription_json = $2";

}  // namespace

Result<bool> PostgresCoordination::deleteSubscriptionIfUnchanged(const std::string& id,
                                                                 const std::string& subscriptionJSON) {
  // The JSON in the WHERE clause guards a registration rewritten since the caller read it: no row
  // matches, the count is 0, and the answer is false.
  auto r = writes_.write({kDeleteIfUnchanged, {id.c_str(), subscriptionJSON.c_str()}});
  if (!r) return fail(r.error().wrap("failed to remove registration " + id));
  return *r == 1;
}

Result<std::unique_ptr<ChangeFeed>> PostgresCoordination::listen() {
  auto feed = PQChangeFeed::open(pool_.settings(), kChangeChannel);
  if (!feed) return fail(feed.error());
  return std::unique_ptr<ChangeFeed>(std::move(*feed));
}

}  // namespace sunup::storage
