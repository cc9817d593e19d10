#include "replicas/shard_sender.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <ostream>
#include <set>
#include <string>

#include "replicas/delivery_start.h"
#include "replicas/shard_fixture.h"

namespace sunup::replicas {
namespace {

using testing::PushStandIn;
using testing::ShardFixture;
using testing::TestRegistration;
using SteadyClock = std::chrono::steady_clock;

const char* const kPushed = "pushed weather summary to subscribers";

std::int64_t millisSinceEpoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::map<std::string, std::size_t> indexOf(const std::vector<TestRegistration>& regs) {
  std::map<std::string, std::size_t> out;
  for (std::size_t i = 0; i < regs.size(); ++i) out[regs[i].standInId] = i;
  return out;
}

class ShardSenderTest : public ShardFixture {};

// Two replicas on one delivery of a few thousand registrations: each gets
// exactly one message, the other city's none, and both replicas sent.
TEST_F(ShardSenderTest, TwoReplicasShareOneDelivery) {
  // Each shard takes at least the stand-in's delay, so neither sender can
  // take every shard before the other has claimed its first.
  PushStandIn::Options standInOptions;
  standInOptions.delayMs = 500;
  standInOptions.countIds = true;
  ASSERT_TRUE(setUp(standInOptions));
  addRegistrations(3000, "london");
  addRegistrations(40, "paris");
  auto push = makePushSender();
  Metrics metricsA, metricsB;
  ShardSenderOptions options;
  options.lease = std::chrono::seconds(10);
  options.concurrentShards = 2;
  auto a = makeShardSender(*push.sender, "replica-a", &metricsA, options);
  auto b = makeShardSender(*push.sender, "replica-b", &metricsB, options);
  a->start();
  b->start();
  auto made = startDelivery(*coordination, locations, "london", "Sunny.", "2027-01-01", std::nullopt, 500);
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ(made->recipients, 3000u);
  EXPECT_EQ(made->shards, 6u);
  a->wake();
  b->wake();
  ASSERT_TRUE(awaitLine({kPushed, "count=3000", "location=london"}, std::chrono::seconds(60)));
  a->stop(SteadyClock::now());
  b->stop(SteadyClock::now());
  auto stats = standIn->stats();
  EXPECT_EQ(stats["answered"], 3000);
  EXPECT_EQ(stats["ids"], 3000);
  EXPECT_EQ(stats["repeats"], 0);
  const double doneA = metric(metricsA, "sunup_shards_completed_total");
  const double doneB = metric(metricsB, "sunup_shards_completed_total");
  EXPECT_EQ(doneA + doneB, 6);
  EXPECT_GT(doneA, 0);
  EXPECT_GT(doneB, 0);
  EXPECT_EQ(metric(metricsA, "sunup_shards_claimed_total"), doneA);
  EXPECT_EQ(metric(metricsA, "sunup_shards_taken_over_total") + metric(metricsB, "sunup_shards_taken_over_total"), 0);
  EXPECT_EQ(countLines("pushing weather summary to subscribers count=3000 location=london"), 1u);
  EXPECT_EQ(countLines(kPushed), 1u);
}

// How a holder loses its shard, and how soon after that it must have
// stopped starting messages: at its next renewal when the shard was given
// to another (within a third of the lease), two thirds of the lease after
// its last renewal began when the database went away.
struct LeaseLoss {
  const char* name;
  bool serverStops;
  std::chrono::milliseconds stopsWithin;
};

void PrintTo(const LeaseLoss& loss, std::ostream* os) { *os << loss.name; }

class LostLeaseTest : public ShardFixture, public ::testing::WithParamInterface<LeaseLoss> {};

TEST_P(LostLeaseTest, AHolderThatCannotRenewStopsBeforeItsLeaseEnds) {
  PushStandIn::Options standInOptions;
  standInOptions.delayMs = 200;
  ASSERT_TRUE(setUp(standInOptions, /*ownServer=*/true));
  const auto regs = addRegistrations(300);
  // 10 in flight, 200 ms each: 50 messages a second, six seconds in all.
  auto push = makePushSender(10);
  ShardSenderOptions options;
  options.lease = std::chrono::seconds(3);
  options.progressEvery = 25;
  auto sender = makeShardSender(*push.sender, "replica-a", nullptr, options);
  sender->start();
  ASSERT_TRUE(startDelivery(*coordination, locations, "london", "Rain.", "2027-01-01", std::nullopt).has_value());
  sender->wake();
  ASSERT_GE(standIn->messages(40).size(), 40u);
  if (GetParam().serverStops) {
    ASSERT_TRUE(server->stop().has_value());
  } else {
    ASSERT_TRUE(psql("UPDATE delivery_shards SET holder = 'another'").has_value());
  }
  const auto lost = std::chrono::system_clock::now();
  ASSERT_TRUE(awaitLine({"WARN stopped sending a shard: its lease could not be renewed", "location=london"}));
  sender->stop(SteadyClock::now());

  // What started just before the cut may still be on its way.
  const std::int64_t latest = millisSinceEpoch(lost + GetParam().stopsWithin + std::chrono::milliseconds(500));
  const auto records = standIn->messages();
  std::size_t late = 0;
  for (const auto& r : records) late += r["at"].get<std::int64_t>() > latest;
  EXPECT_EQ(late, 0u) << records.size() << " messages";
  EXPECT_LT(records.size(), regs.size());
  for (const char* left : {"released a shard", "could not release", "could not finish", kPushed})
    EXPECT_EQ(countLines(left), 0u) << left;
}

INSTANTIATE_TEST_SUITE_P(Losses, LostLeaseTest,
                         ::testing::Values(LeaseLoss{"ServerStopped", true, std::chrono::seconds(2)},
                                           LeaseLoss{"ShardGivenToAnother", false, std::chrono::seconds(1)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A shard whose holder vanished after recording its progress is taken over
// once the lease has run out, and resumes after that progress.
TEST_F(ShardSenderTest, AVanishedHoldersShardIsTakenOverAfterItsProgress) {
  ASSERT_TRUE(setUp({}));
  const auto regs = addRegistrations(40);
  ASSERT_TRUE(startDelivery(*coordination, locations, "london", "Fog.", "2027-01-01", std::nullopt).has_value());
  auto claim = coordination->claimShard("vanished", std::chrono::seconds(1));
  ASSERT_TRUE(claim.has_value() && claim->has_value());
  auto recorded = coordination->recordProgress(**claim, "vanished", regs[14].id, std::chrono::seconds(1));
  ASSERT_TRUE(recorded.has_value() && *recorded);

  auto push = makePushSender();
  Metrics metrics;
  ShardSenderOptions options;
  options.lease = std::chrono::seconds(5);
  options.poll = std::chrono::milliseconds(100);
  auto sender = makeShardSender(*push.sender, "replica-b", &metrics, options);
  sender->start();
  ASSERT_TRUE(awaitLine({kPushed, "count=40", "location=london"}));
  sender->stop(SteadyClock::now());
  EXPECT_TRUE(awaitLine({"INFO took over a shard", "location=london"}, std::chrono::seconds(0)));
  EXPECT_EQ(metric(metrics, "sunup_shards_taken_over_total"), 1);

  std::multiset<std::string> sent;
  for (const auto& r : standIn->messages()) sent.insert(r["id"].get<std::string>());
  std::multiset<std::string> want;
  for (std::size_t i = 15; i < regs.size(); ++i) want.insert(regs[i].standInId);
  EXPECT_EQ(sent, want);
}

// An orderly stop hands the shard back with its progress; another replica
// claims it at once (no takeover) and sends the rest: nothing up to the
// progress again, and again at most what was in flight.
TEST_F(ShardSenderTest, AStoppedSendersShardIsFinishedByAnotherAfterItsProgress) {
  PushStandIn::Options standInOptions;
  standInOptions.delayMs = 100;
  ASSERT_TRUE(setUp(standInOptions));
  const auto regs = addRegistrations(200);
  const auto position = indexOf(regs);
  constexpr std::size_t kInFlight = 10;
  auto pushA = makePushSender(kInFlight);
  auto pushB = makePushSender();
  ShardSenderOptions options;
  options.lease = std::chrono::seconds(10);
  options.progressEvery = 20;
  Metrics metricsB;
  auto a = makeShardSender(*pushA.sender, "replica-a", nullptr, options);
  a->start();
  ASSERT_TRUE(startDelivery(*coordination, locations, "london", "Snow.", "", std::nullopt).has_value());
  a->wake();
  ASSERT_GE(standIn->messages(50).size(), 50u);
  a->stop(SteadyClock::now());
  const auto released = awaitLine({"INFO released a shard", "location=london"}, std::chrono::seconds(0));
  ASSERT_TRUE(released);
  const std::string through = released->substr(released->find("sent_through=") + 13, 36);

  auto b = makeShardSender(*pushB.sender, "replica-b", &metricsB, options);
  b->start();
  b->wake();
  ASSERT_TRUE(awaitLine({kPushed, "count=200", "location=london"}));
  b->stop(SteadyClock::now());
  EXPECT_EQ(metric(metricsB, "sunup_shards_taken_over_total"), 0);

  std::size_t progress = regs.size();
  for (std::size_t i = 0; i < regs.size(); ++i)
    if (regs[i].id == through) progress = i;
  ASSERT_LT(progress, regs.size()) << "released through " << through;
  std::set<std::string> byA, byB;
  for (const auto& r : standIn->messages()) {
    const std::string id = r["id"];
    const std::string key = vapidKeyOf(r);
    if (key == pushB.vapidKey) {
      EXPECT_GT(position.at(id), progress) << "sent again at or before the progress";
      byB.insert(id);
    } else if (key == pushA.vapidKey && r["answered"] == true) {
      byA.insert(id);
    }
  }
  std::size_t both = 0;
  for (const auto& reg : regs) {
    EXPECT_TRUE(byA.contains(reg.standInId) || byB.contains(reg.standInId)) << reg.id;
    both += byA.contains(reg.standInId) && byB.contains(reg.standInId);
  }
  EXPECT_LE(both, kInFlight);
}

// A stop with time left lets the shard being sent finish instead of
// handing it back, and claims nothing more.
TEST_F(ShardSenderTest, AStopWithTimeLeftFinishesTheShardBeingSent) {
  PushStandIn::Options standInOptions;
  standInOptions.delayMs = 300;
  ASSERT_TRUE(setUp(standInOptions));
  addRegistrations(30);
  auto push = makePushSender();
  Metrics metrics;
  ShardSenderOptions options;
  options.concurrentShards = 1;
  auto sender = makeShardSender(*push.sender, "replica-a", &metrics, options);
  sender->start();
  ASSERT_TRUE(startDelivery(*coordination, locations, "london", "Hail.", "", std::nullopt, 20).has_value());
  sender->wake();
  ASSERT_GE(standIn->messages(1).size(), 1u);
  sender->stop(SteadyClock::now() + std::chrono::seconds(30));
  EXPECT_EQ(metric(metrics, "sunup_shards_completed_total"), 1);
  EXPECT_EQ(metric(metrics, "sunup_shards_claimed_total"), 1);
  EXPECT_EQ(countLines("released a shard"), 0u);
  EXPECT_EQ(standIn->messages().size(), 20u);
}

// What each row's answer or content makes of it: gone ones are deleted,
// a refused endpoint and an unreadable row are skipped with a warning each,
// a failure is a warning; the shard is finished all the same.
TEST_F(ShardSenderTest, EachRowIsSentOrSkippedAsItsAnswerOrContentSays) {
  ASSERT_TRUE(setUp({}));
  const auto regs = addRegistrations(5);
  standIn->setMode({{"id", regs[1].standInId}, {"mode", 410}});
  standIn->setMode({{"id", regs[2].standInId}, {"mode", 404}});
  standIn->setMode({{"id", regs[3].standInId}, {"mode", 500}});
  const auto refused = addRow(R"({"endpoint":"https://push.elsewhere.example/x","keys":{"auth":")" +
                              nlohmann::json::parse(regs[0].subscriptionJSON)["keys"]["auth"].get<std::string>() +
                              R"(","p256dh":")" +
                              nlohmann::json::parse(regs[0].subscriptionJSON)["keys"]["p256dh"].get<std::string>() +
                              R"("}})");
  const auto unreadable = addRow("{\"endpoint\":");
  auto push = makePushSender();
  Metrics metrics;
  auto sender = makeShardSender(*push.sender, "replica-a", &metrics, {},
                                push::EndpointPolicy{true, push::HostAllowlist::parse("localhost").value()});
  sender->start();
  ASSERT_TRUE(startDelivery(*coordination, locations, "london", "Wind.", "", std::nullopt).has_value());
  sender->wake();
  ASSERT_TRUE(awaitLine({kPushed, "count=7", "location=london"}));
  sender->stop(SteadyClock::now());

  struct Case {
    const TestRegistration& reg;
    bool kept;
    const char* logged;
  };
  const Case cases[] = {
      {regs[0], true, nullptr},
      {regs[1], false, "INFO removed expired web push subscription"},
      {regs[2], false, "INFO removed expired web push subscription"},
      {regs[3], true, "WARN unable to send web push to subscription"},
      {regs[4], true, nullptr},
      {refused, true, "WARN push endpoint refused, registration kept but not sent to"},
      {unreadable, true, "WARN unable to read a stored web push subscription"},
  };
  for (const auto& c : cases) {
    auto row = db->lookupSubscriptionJSON(c.reg.id);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->has_value(), c.kept) << c.reg.id;
    if (c.logged) {
      EXPECT_TRUE(awaitLine({c.logged, "id=" + c.reg.id}, std::chrono::seconds(0))) << c.logged;
    }
  }
  EXPECT_EQ(standIn->messages().size(), 5u);
  EXPECT_EQ(countLines("push endpoint refused"), 1u);
  EXPECT_EQ(countLines("unable to read a stored web push subscription"), 1u);
  const std::string text = metrics.text();
  for (const char* line : {"sunup_push_messages_total{result=\"sent\"} 2", "sunup_push_messages_total{result=\"gone\"} 2",
                           "sunup_push_messages_total{result=\"failed\"} 1", "sunup_shards_completed_total 1"})
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
}

}  // namespace
}  // namespace sunup::replicas
