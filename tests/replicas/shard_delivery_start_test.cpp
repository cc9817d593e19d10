#include "replicas/delivery_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "push/notification_title.h"
#include "replicas/shard_fixture.h"
#include "replicas/shard_rows.h"

namespace sunup::replicas {
namespace {

using testing::ShardFixture;

TEST(ContiguousDoneTest, ReachesOnlyAsFarAsTheRowsDoneWithoutAGap) {
  struct Case {
    std::vector<std::size_t> marked;
    std::vector<std::size_t> reach;  // after each mark
  };
  const Case cases[] = {
      {{0, 1, 2, 3}, {1, 2, 3, 4}},
      {{3, 2, 1, 0}, {0, 0, 0, 4}},
      {{1, 1, 0, 3, 2}, {0, 0, 2, 2, 4}},
      {{0, 0, 9, 2}, {1, 1, 1, 1}},  // again, and past the end, change nothing
  };
  for (const auto& c : cases) {
    ContiguousDone done(4);
    for (std::size_t i = 0; i < c.marked.size(); ++i) {
      done.markDone(c.marked[i]);
      EXPECT_EQ(done.reach(), c.reach[i]) << "after marking " << c.marked[i];
    }
    EXPECT_EQ(done.complete(), c.reach.back() == 4);
  }
  EXPECT_TRUE(ContiguousDone(0).complete());
}

class DeliveryStartTest : public ShardFixture {};

// The day's delivery is made once however often it is asked for, and
// announced once; push-now makes one each time; a city nobody is registered
// for gets a delivery already over, unannounced.
TEST_F(DeliveryStartTest, AnnouncesEachDeliveryItMakesOnce) {
  ASSERT_TRUE(setUp({}));
  addRegistrations(2, "london");
  struct Case {
    const char* location;
    const char* day;
    std::uint64_t recipients;
    bool existed;
    std::size_t announced;  // "pushing …" lines for the location so far
  };
  const Case cases[] = {
      {"london", "2027-01-01", 2, false, 1}, {"london", "2027-01-01", 2, true, 1},
      {"london", "2027-01-02", 2, false, 2}, {"london", "", 2, false, 3},
      {"london", "", 2, false, 4},           {"paris", "2027-01-01", 0, false, 0},
  };
  for (const auto& c : cases) {
    auto made = startDelivery(*coordination, locations, c.location, "Mild.", c.day, std::nullopt);
    ASSERT_TRUE(made.has_value()) << made.error().message();
    EXPECT_EQ(made->recipients, c.recipients) << c.location << " " << c.day;
    EXPECT_EQ(made->existed, c.existed) << c.location << " " << c.day;
    EXPECT_EQ(countLines(std::string("pushing weather summary to subscribers count=2 location=") + c.location),
              c.announced)
        << c.location << " " << c.day;
  }
  EXPECT_EQ(countLines("location=paris"), 0u);
}

// What a browser gets, decrypted by the stand-in: the summary, the city's
// key and its title with the day's range; the location as Topic.
TEST_F(DeliveryStartTest, SendsTheSummaryWithTheCitysTitleAndTopic) {
  ASSERT_TRUE(setUp({}));
  addRegistrations(1, "london");
  auto push = makePushSender();
  auto sender = makeShardSender(*push.sender, "replica-a", nullptr, {});
  sender->start();
  const push::DayTemperatures range{4.2, 9.4};
  ASSERT_TRUE(startDelivery(*coordination, locations, "london", "Bright & <cold>.", "", range).has_value());
  sender->wake();
  const auto records = standIn->messages(1);
  ASSERT_EQ(records.size(), 1u);
  const auto& r = records[0];
  EXPECT_EQ(r["errors"], nlohmann::json::array()) << r.dump();
  ASSERT_TRUE(r["payload"].is_string()) << r.dump();
  const auto payload = nlohmann::json::parse(r["payload"].get<std::string>());
  EXPECT_EQ(payload["summary"], "Bright & <cold>.");
  EXPECT_EQ(payload["location"], "london");
  EXPECT_EQ(payload["title"], push::notificationTitle("London", range));
  EXPECT_EQ(r["headers"]["topic"], "london");
  EXPECT_EQ(r["headers"]["urgency"], "normal");
  EXPECT_GE(std::stol(r["headers"]["ttl"].get<std::string>()), 3600);
  EXPECT_TRUE(awaitLine({"pushed weather summary to subscribers count=1 location=london"}));
  sender->stop(std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace sunup::replicas
