// One process per data/ folder on SQLite: a second one is refused at once,
// the first serves on, and once it has gone, even killed, a new one starts.
// Not so on PostgreSQL, where replicas share the database instead.
#include <gtest/gtest.h>

#include "support/live_service.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace sunup::testing {
namespace {

int vapidStatus(const LiveService& service) {
  auto client = service.connect();
  if (!client) return 0;
  auto r = client->exchange(httpRequest("GET", "/vapid"));
  return r ? r->status : 0;
}

TEST(DataLockTest, ASecondProcessOnTheSameDataFolderIsRefused) {
  TempDir dir;
  auto env = isolatedServiceEnv();
  LiveService first(dir.path(), env);
  ASSERT_TRUE(first.ready()) << first.err();

  auto second = runProgram({SUNUP_BINARY, "-port", "0"}, dir.path(), env);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find(" failed to initialize db: another Sunup process is using data/ "
                            "(data/sunup.lock is locked)\n"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(vapidStatus(first), 200);

  first.stop();
  LiveService next(dir.path(), env);
  ASSERT_TRUE(next.ready()) << next.err();
  EXPECT_EQ(vapidStatus(next), 200);
}

#if SUNUP_WITH_POSTGRES

// On PostgreSQL data/ holds nothing shared: replicas may even share it.
TEST(DataLockTest, ProcessesOnPostgreSQLShareTheFolder) {
  TempDir dir;
  auto store = TestStore::make(Engine::postgres, dir.path());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto env = isolatedServiceEnv();
  env.merge(store->env());
  LiveService first(dir.path(), env);
  ASSERT_TRUE(first.ready()) << first.err();
  LiveService second(dir.path(), env);
  ASSERT_TRUE(second.ready()) << second.err();
  EXPECT_EQ(vapidStatus(first), 200);
  EXPECT_EQ(vapidStatus(second), 200);
}

#endif

}  // namespace
}  // namespace sunup::testing
