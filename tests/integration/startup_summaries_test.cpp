#include <gtest/gtest.h>

#include <chrono>

#include "support/process.h"
#include "support/standin.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace sunup {
namespace {

using testing::ChildProcess;
using testing::StandIn;
using testing::TempDir;
using testing::TestStore;

// The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
// twice in "aaa".
int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

class StartupSummariesTest : public ::testing::TestWithParam<testing::Engine> {};

// The first start generates every summary at once; the second finds them
// all stored and asks no outside service at all.
TEST_P(StartupSummariesTest, FirstStartGeneratesAllInParallelSecondStartReusesThem) {
  // Lives outside both blocks below, so its list of requests runs on across the two starts.
  StandIn forecast("forecast");
  StandIn gemini("gemini");
  ASSERT_FALSE(forecast.baseURL().empty());
  ASSERT_FALSE(gemini.baseURL().empty());
  // Each generation takes a while: thirteen in a row would take 13 s.
  gemini.setMode({{"mode", "ok"}, {"delayMs", 1000}});

  TempDir dir;
  auto store = TestStore::make(GetParam(), dir.path());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  auto env = testing::serviceEnv(forecast.baseURL(), gemini.baseURL());
  env.merge(store->env());
  std::string port = std::to_string(testing::freePort());
  {
    auto started = std::chrono::steady_clock::now();
    ChildProcess service({SUNUP_BINARY, "-port", port}, dir.path(), env);
    ASSERT_TRUE(service.waitForErr("INFO server starting port=" + port)) << service.err();
    // Eight seconds lies between the two outcomes: one after another the Gemini answers alone take
    // 13 s, all at once about 1 s.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
    std::string log = service.err();
    EXPECT_EQ(count(log, "INFO updating weather summary location="), 13) << log;
    EXPECT_EQ(count(log, "INFO updated weather summary location="), 13) << log;
    EXPECT_EQ(count(log, "INFO update job scheduled location="), 13) << log;
    // Every summary exists before the schedulers start.
    EXPECT_LT(log.rfind("INFO updated weather summary"), log.find("INFO update job scheduled"));
    EXPECT_EQ(forecast.requests().size(), 13u);
    EXPECT_EQ(gemini.requests().size(), 13u);
  }
  {
    ChildProcess service({SUNUP_BINARY, "-port", port}, dir.path(), env);
    ASSERT_TRUE(service.waitForErr("INFO server starting port=" + port)) << service.err();
    EXPECT_EQ(count(service.err(), "updating weather summary"), 0) << service.err();
    // Still 13, the total of the first start: the second one has asked for nothing.
    EXPECT_EQ(forecast.requests().size(), 13u);
    EXPECT_EQ(gemini.requests().size(), 13u);
  }
}

// A daily run that comes as soon as the schedulers start pushes to every
// stored registration: they are read, this unreadable one too, before the
// first job is scheduled.
TEST_P(StartupSummariesTest, RegistrationsLoadBeforeTheSchedulersStart) {
  if (GetParam() == testing::Engine::postgres)
    GTEST_SKIP() << "replicas sharing a store keep no registrations in memory: a delivery reads them from the table";
  StandIn forecast("forecast");
  StandIn gemini("gemini");
  ASSERT_FALSE(forecast.baseURL().empty());
  ASSERT_FALSE(gemini.baseURL().empty());
  TempDir dir;
  auto store = TestStore::make(GetParam(), dir.path());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  {
    // The service has not run yet, so opening the store has to create the table that the INSERT
    // below needs.
    auto schema = store->open();
    ASSERT_TRUE(schema.has_value()) << schema.error().message();
  }
  // The text is no JSON, so reading the row logs a warning with its id. That warning marks in the
  // log when registrations were loaded.
  auto seeded = store->execute(
      "INSERT INTO subscriptions (id, locations, subscription_json) VALUES ('unreadable', 'london', 'not json')");
  ASSERT_TRUE(seeded.has_value()) << seeded.error().message();
  auto env = testing::serviceEnv(forecast.baseURL(), gemini.baseURL());
  env.merge(store->env());
  std::string port = std::to_string(testing::freePort());
  ChildProcess service({SUNUP_BINARY, "-port", port}, dir.path(), env);
  ASSERT_TRUE(service.waitForErr("INFO server starting port=" + port)) << service.err();
  const std::string log = service.err();
  const auto loaded = log.find("WARN invalid web push subscription json encountered id=unreadable");
  ASSERT_NE(loaded, std::string::npos) << log;
  EXPECT_LT(loaded, log.find("INFO update job scheduled")) << log;
}

INSTANTIATE_TEST_SUITE_P(Engines, StartupSummariesTest, ::testing::ValuesIn(testing::storeEngines()),
                         testing::engineName);

}  // namespace
}  // namespace sunup
