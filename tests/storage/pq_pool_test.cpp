// The PostgreSQL store's pool of connections.
#include <gtest/gtest.h>

#if SUNUP_WITH_POSTGRES
#include "storage/postgres/pq_pool.h"
#include "support/postgres_server.h"

namespace sunup::storage {
namespace {

using namespace std::chrono_literals;

// A caller with a deadline (a health check) is told the pool is busy
// instead of waiting for a connection that may not come back soon.
TEST(PQPoolTest, AWaitForAConnectionEndsAtItsDeadline) {
  auto server = sunup::testing::PostgresServer::shared();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto url = (*server)->createDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().message();
  PQPool pool(PQSettings{*url, sunup::testing::PostgresServer::kPassword}, 1);
  {
    auto held = pool.acquire();
    ASSERT_TRUE(held.has_value()) << held.error().message();
    auto waited = pool.acquire(50ms);
    ASSERT_FALSE(waited.has_value());
    EXPECT_TRUE(waited.error().is(ErrorKind::unavailable)) << waited.error().message();
  }
  auto again = pool.acquire(50ms);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE((*again)->run({"SELECT 1", {}}, 2s).has_value());
}

}  // namespace
}  // namespace sunup::storage
#endif
