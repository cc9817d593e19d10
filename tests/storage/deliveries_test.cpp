// Deliveries and their shards, shared by replicas on one PostgreSQL database.
#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>

#include "coordination_fixture.h"

#if SUNUP_WITH_POSTGRES
namespace sunup::storage {
namespace {

using namespace std::chrono_literals;

// Adds the two steps most tests begin with: making a delivery and claiming its shards. Both report
// a failure without stopping, so they can also run on worker threads.
class DeliveriesTest : public CoordinationTest {
 protected:
  CreatedDelivery deliver(const std::string& location, const std::string& day, std::size_t shardSize = 2000) {
    // The payload carries the location, {"title":"london"} for london, so a claimed shard can be
    // matched to its delivery. An empty day asks for a push now.
    auto made = coord->createDelivery({location, day, "{\"title\":\"" + location + "\"}", shardSize});
    EXPECT_TRUE(made.has_value()) << made.error().message();
    // After a failure the caller gets an empty delivery, so reading its fields stays valid.
    return made.value_or(CreatedDelivery{});
  }

  // Every shard there is to claim now, for one holder.
  std::vector<ShardClaim> claimAll(const std::string& holder, std::chrono::seconds lease = 30s) {
    std::vector<ShardClaim> shards;
    for (;;) {
      auto shard = coord->claimShard(holder, lease);
      EXPECT_TRUE(shard.has_value()) << shard.error().message();
      // An empty claim means nothing is left now. Claimed shards stay out of reach only for their
      // lease, so it must outlast the loop, or a shard could be handed out again.
      if (!shard || !*shard) return shards;
      shards.push_back(std::move(**shard));
    }
  }
};

// Which registrations are a location's: its key among the comma-separated
// keys, exactly.
TEST_F(DeliveriesTest, ShardsCoverTheLocationsRegistrationsInOrderOnceEach) {
  // Four of the ten lists match. The others cover a longer key, a key inside another, an empty
  // list, a different case and a space after the comma.
  const std::pair<const char*, bool> kLists[] = {
      {"london", true},        {"paris,london", true},    {"london,paris", true},  {"paris,london,sf", true},
      {"londonderry", false},  {"paris", false},          {"xlondon,londonx", false}, {"", false},
      {"London", false},       {"paris, london", false},
  };
  std::vector<std::string> expected;
  int n = 0;
  // Three rounds make 30 registrations, 12 of them London's, with the others scattered between
  // them in id order.
  for (int round = 0; round < 3; ++round)
    for (const auto& [list, matches] : kLists) {
      registerAt(++n, list);
      if (matches) expected.push_back(id(n));
    }
  auto made = deliver("london", "2027-01-01", 5);
  EXPECT_FALSE(made.existed);
  EXPECT_EQ(made.recipients, expected.size());
  // Rounded up: (12 + 4) / 5 = 3 shards, holding 5, 5 and 2.
  EXPECT_EQ(made.shards, (expected.size() + 4) / 5);
  registerAt(++n, "london");  // after the delivery was made: not in it

  auto shards = claimAll("a");
  ASSERT_EQ(shards.size(), made.shards);
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < shards.size(); ++i) {
    const auto& shard = shards[i];
    EXPECT_EQ(shard.deliveryId, made.id);
    EXPECT_EQ(shard.shard, i);
    EXPECT_EQ(shard.location, "london");
    EXPECT_EQ(shard.payload, "{\"title\":\"london\"}");
    EXPECT_FALSE(shard.takenOver);
    // The ranges join without gap or overlap: each begins after the last id of the one before, and
    // the first begins at the empty string, which sorts before every id.
    EXPECT_EQ(shard.afterId, i == 0 ? "" : shards[i - 1].lastId);
    // Pages of two are smaller than the shard, so reading on from the last id seen is tested too.
    auto ids = idsOf(shard, 2);
    // The last shard takes the remainder, 12 % 5 = 2; this needs a count that is not a multiple of
    // 5.
    EXPECT_EQ(ids.size(), i + 1 < shards.size() ? 5u : expected.size() % 5);
    EXPECT_EQ(ids.back(), shard.lastId);
    sent.insert(sent.end(), ids.begin(), ids.end());
  }
  // Joined in shard order, the ids equal the expected list, so none is lost, repeated or out of
  // order, and the late registration is absent.
  EXPECT_EQ(sent, expected);
}

// A shard's rows are read as they are when it is sent: a registration
// removed or moved to another city since the delivery was made is not sent
// to, and one given a new subscription is sent to at the new one.
TEST_F(DeliveriesTest, AShardsRowsAreReadAsTheyAreWhenSent) {
  for (int n = 1; n <= 4; ++n) registerAt(n, "london");
  deliver("london", "2027-01-01", 10);
  ASSERT_EQ(db->deleteSubscription(id(1)).value(), 1);
  // All four were in the range when the delivery was made: 1 is now deleted, 2 moved away, 3 has a
  // new subscription and 4 is untouched.
  ASSERT_TRUE(db->updateSubscription({id(2), "paris", "{}"}).has_value());
  ASSERT_TRUE(db->updateSubscription({id(3), "paris,london", "{\"new\":3}"}).has_value());
  auto shard = coord->claimShard("a", 30s).value();
  ASSERT_TRUE(shard.has_value());
  std::vector<std::pair<std::string, std::string>> rows;
  ASSERT_TRUE(coord->forEachShardRow(*shard, "", 10, [&](const SubscriptionRowView& row) {
    rows.emplace_back(row.id, row.subscriptionJSON);
  }));
  // The shard fixes only a range of ids; location and subscription are looked up at reading, which
  // leaves 3 and 4.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], std::make_pair(id(3), std::string("{\"new\":3}")));
  EXPECT_EQ(rows[1].first, id(4));
}

TEST_F(DeliveriesTest, ALocationWithNoRegistrationsGetsAFinishedDeliveryWithoutShards) {
  registerAt(1, "paris");
  auto made = deliver("london", "2027-01-01");
  EXPECT_EQ(made.recipients, 0u);
  EXPECT_EQ(made.shards, 0u);
  // With no shards there is no finisher to close the delivery, so it has to be finished from the
  // start. psql prints true as "t".
  EXPECT_EQ(sql("SELECT finished FROM deliveries WHERE location = 'london'"), "t");
  EXPECT_EQ(coord->claimShard("a", 30s).value(), std::nullopt);
}

TEST_F(DeliveriesTest, TheDaysDeliveryIsMadeOnceAndAPushNowEachTime) {
  for (int n = 1; n <= 3; ++n) registerAt(n, "london");
  auto first = deliver("london", "2027-01-01", 2);
  auto again = deliver("london", "2027-01-01", 2);
  // The repeat answers with the existing delivery, its id and its counts, so a caller need not
  // know whether it was first.
  EXPECT_TRUE(again.existed);
  EXPECT_EQ(again.id, first.id);
  EXPECT_EQ(again.recipients, 3u);
  EXPECT_EQ(again.shards, 2u);
  EXPECT_FALSE(deliver("london", "2027-01-02", 2).existed);
  // Without a day there is nothing to be unique by, so each call makes another delivery.
  auto now1 = deliver("london", "");
  auto now2 = deliver("london", "");
  EXPECT_FALSE(now1.existed);
  EXPECT_FALSE(now2.existed);
  EXPECT_NE(now1.id, now2.id);
  // Three registrations make 2 shards at size 2 for each of the two days, and 1 at the default
  // size for each push: 2 + 2 + 1 + 1.
  EXPECT_EQ(sql("SELECT count(*) FROM delivery_shards"), "6");

  // Replicas asking at once: one makes it, the others find it, and they
  // clear away old rows beside each other.
  sql("INSERT INTO deliveries (location, payload, finished, made_at) "
      "SELECT 'paris', '{}', true, now() - interval '8 days' FROM generate_series(1, 50)");
  constexpr int kMakers = 8;
  std::vector<CreatedDelivery> made(kMakers);
  std::latch start(kMakers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kMakers; ++i)
    threads.emplace_back([&, i] {
      // The latch holds the threads until all have started, so that the calls really meet.
      start.arrive_and_wait();
      // Each thread writes its own element of a vector sized beforehand, so no lock is needed.
      made[i] = deliver("london", "2027-01-03", 2);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::count_if(made.begin(), made.end(), [](const auto& m) { return !m.existed; }), 1);
  for (const auto& m : made) EXPECT_EQ(m.id, made[0].id);
  // Six from before and two for the new day: the makers that lost the race added none.
  EXPECT_EQ(sql("SELECT count(*) FROM delivery_shards"), "8");
  EXPECT_EQ(sql("SELECT count(*) FROM deliveries WHERE location = 'paris'"), "0");
}

TEST_F(DeliveriesTest, ConcurrentClaimersGetDistinctShards) {
  constexpr int kShards = 40, kClaimers = 8;
  for (int n = 1; n <= kShards; ++n) registerAt(n, "london");
  // One registration to a shard gives 40 shards for 8 claimers to compete over.
  ASSERT_EQ(deliver("london", "2027-01-01", 1).shards, std::uint32_t(kShards));
  std::vector<std::vector<ShardClaim>> claimed(kClaimers);
  std::latch start(kClaimers);
  std::vector<std::thread> threads;
  for (int i = 0; i < kClaimers; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      claimed[i] = claimAll("replica-" + std::to_string(i));
    });
  for (auto& t : threads) t.join();
  // The multiset keeps duplicates: 40 entries of which 40 are distinct means that each shard was
  // claimed exactly once.
  std::multiset<std::uint32_t> shards;
  for (const auto& mine : claimed)
    for (const auto& s : mine) shards.insert(s.shard);
  EXPECT_EQ(shards.size(), std::size_t(kShards));
  EXPECT_EQ(std::set<std::uint32_t>(shards.begin(), shards.end()).size(), std::size_t(kShards));
}

// A holder that records progress and then goes quiet: the next holder
// resumes after the progress, and the old one can change nothing.
TEST_F(DeliveriesTest, ATakerResumesAfterTheRecordedProgress) {
  for (int n = 1; n <= 6; ++n) registerAt(n, "london");
  deliver("london", "2027-01-01", 6);
  auto held = coord->claimShard("a", 30s).value();
  ASSERT_TRUE(held.has_value());
  // Recording progress also sets the lease anew. Cutting it from 30 s to 1 s lets the next claim
  // succeed within the 20 s that eventually() waits.
  ASSERT_TRUE(coord->recordProgress(*held, "a", id(2), 1s).value());  // and then a goes quiet

  std::optional<ShardClaim> taken;
  ASSERT_TRUE(eventually([&] {
    taken = coord->claimShard("b", 30s).value();
    return taken.has_value();
  }));
  EXPECT_TRUE(taken->takenOver);
  EXPECT_EQ(taken->afterId, id(2));
  // The recorded id counts as done: reading starts after 2 and runs to the shard's last id, 6.
  EXPECT_EQ(idsOf(*taken), (std::vector<std::string>{id(3), id(4), id(5), id(6)}));

  // Having lost the shard is a plain false here, so a holder can learn it while sending; finishing
  // or releasing it is an error.
  EXPECT_FALSE(coord->recordProgress(*held, "a", id(4), 30s).value());
  auto finished = coord->finishShard(*held, "a");
  ASSERT_FALSE(finished.has_value());
  EXPECT_TRUE(finished.error().is(ErrorKind::notFound)) << finished.error().message();
  EXPECT_FALSE(coord->releaseShard(*held, "a", id(4)).has_value());
  // The refused release freed nothing: the shard is still b's for its 30 s.
  EXPECT_EQ(coord->claimShard("c", 30s).value(), std::nullopt);
  EXPECT_TRUE(coord->recordProgress(*taken, "b", id(4), 30s).value());
  // All six registrations are in one shard, so there is one row: b's progress and a single
  // takeover.
  EXPECT_EQ(sql("SELECT progress || ' ' || taken_over FROM delivery_shards"), id(4) + " 1");
}

// An orderly stop: the shard is claimable at once, from its progress, and
// that is no takeover.
TEST_F(DeliveriesTest, AReleasedShardIsClaimableAtOnceFromItsProgress) {
  for (int n = 1; n <= 4; ++n) registerAt(n, "london");
  deliver("london", "2027-01-01", 4);
  auto held = coord->claimShard("a", 30s).value();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(coord->claimShard("b", 30s).value(), std::nullopt);
  ASSERT_TRUE(coord->recordProgress(*held, "a", id(1), 30s).value());
  // The id given on release replaces the progress recorded just before, 1 by 2.
  ASSERT_TRUE(coord->releaseShard(*held, "a", id(2)).has_value());

  auto next = coord->claimShard("b", 30s).value();
  ASSERT_TRUE(next.has_value());
  // The lease was given up, not run out, so this claim does not count as a takeover.
  EXPECT_FALSE(next->takenOver);
  EXPECT_EQ(next->afterId, id(2));
  // Released without progress of its own: the recorded one stays.
  ASSERT_TRUE(coord->releaseShard(*next, "b", "").has_value());
  EXPECT_EQ(coord->claimShard("c", 30s).value()->afterId, id(2));
}

// The delivery is over once every shard is: whichever finisher comes last
// says so, and only it, however they interleave.
TEST_F(DeliveriesTest, FinishingTheLastShardSaysTheDeliveryIsOverOnce) {
  constexpr int kShards = 4, kRounds = 5;
  for (int n = 1; n <= kShards; ++n) registerAt(n, "london");
  for (int round = 0; round < kRounds; ++round) {
    // No day, so every round gets a new delivery of four shards with one registration each.
    auto made = deliver("london", "", 1);
    std::vector<ShardClaim> shards = claimAll("replica");
    ASSERT_EQ(shards.size(), std::size_t(kShards));
    std::vector<Result<FinishedShard>> finished(kShards);
    std::latch start(kShards);
    std::vector<std::thread> threads;
    for (int i = 0; i < kShards; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        finished[i] = coord->finishShard(shards[i], "replica");
      });
    for (auto& t : threads) t.join();
    int over = 0;
    for (const auto& f : finished) {
      ASSERT_TRUE(f.has_value()) << f.error().message();
      // The total of the whole delivery, 4, not the single registration of the shard just
      // finished.
      EXPECT_EQ(f->recipients, std::uint64_t(kShards));
      over += f->deliveryFinished;
    }
    // Each true adds one, so 0 would mean that nobody saw the end and 2 that it was announced
    // twice.
    EXPECT_EQ(over, 1);
    EXPECT_EQ(sql("SELECT finished FROM deliveries WHERE id = " + std::to_string(made.id)), "t");
    // A shard finished once cannot be finished again, even by its own holder.
    EXPECT_FALSE(coord->finishShard(shards[0], "replica").has_value());
  }
}

// Finished deliveries and runs older than a week go when a delivery is
// made; anything unfinished or newer stays.
TEST_F(DeliveriesTest, MakingADeliveryClearsAwayWeekOldFinishedRows) {
  registerAt(1, "london");
  // Paris has no registrations, so its deliveries are finished when made; London's has one shard
  // and stays open.
  auto oldFinished = deliver("paris", "2026-12-01");
  auto oldOpen = deliver("london", "2026-12-02");
  deliver("paris", "2026-12-30");
  sql("UPDATE deliveries SET made_at = now() - interval '8 days' WHERE id IN (" + std::to_string(oldFinished.id) +
      ", " + std::to_string(oldOpen.id) + ")");
  for (const char* day : {"2026-12-01", "2026-12-02", "2026-12-30"})
    ASSERT_TRUE(coord->claimRun({"london", day, RunKind::daily}, "a", 30s).has_value());
  // The run of 2026-12-02 is left unfinished, though it is given the same old times below: age
  // alone must not remove it.
  ASSERT_TRUE(coord->finishRun({"london", "2026-12-01", RunKind::daily}, "a").value());
  ASSERT_TRUE(coord->finishRun({"london", "2026-12-30", RunKind::daily}, "a").value());
  sql("UPDATE runs SET finished_at = now() - interval '8 days', lease_until = now() - interval '8 days' "
      "WHERE day IN ('2026-12-01', '2026-12-02')");

  deliver("sf", "2027-01-01");
  // 2026-12-01 was both finished and old and is gone; 2026-12-02 is old but open, 2026-12-30
  // finished but recent.
  EXPECT_EQ(sql("SELECT string_agg(day, ' ' ORDER BY day) FROM deliveries"), "2026-12-02 2026-12-30 2027-01-01");
  // The one shard left belongs to the open London delivery; the Paris and sf ones never had any.
  EXPECT_EQ(sql("SELECT count(*) FROM delivery_shards"), "1");
  EXPECT_EQ(sql("SELECT string_agg(day, ' ' ORDER BY day) FROM runs"), "2026-12-02 2026-12-30");
}

TEST_F(DeliveriesTest, ARegistrationIsRemovedOnlyWhileItsSubscriptionIsUnchanged) {
  ASSERT_TRUE(db->insertSubscription({id(1), "london", "{\"old\":1}"}).has_value());
  // The caller passes the subscription it knew. If another has been stored under the id since, the
  // answer is false and the row stays, so a renewed registration is not lost.
  EXPECT_FALSE(coord->deleteSubscriptionIfUnchanged(id(1), "{\"other\":1}").value());
  EXPECT_EQ(db->lookupSubscriptionJSON(id(1)).value(), "{\"old\":1}");
  EXPECT_TRUE(coord->deleteSubscriptionIfUnchanged(id(1), "{\"old\":1}").value());
  EXPECT_EQ(db->lookupSubscriptionJSON(id(1)).value(), std::nullopt);
  // A registration already gone gives false as well, not an error.
  EXPECT_FALSE(coord->deleteSubscriptionIfUnchanged(id(1), "{\"old\":1}").value());
}

}  // namespace
}  // namespace sunup::storage
#endif
