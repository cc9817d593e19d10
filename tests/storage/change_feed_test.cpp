// The feed that tells a replica what the others stored and made.
#include <gtest/gtest.h>

#include "coordination_fixture.h"

#if SUNUP_WITH_POSTGRES
#include "storage/postgres/pq_change_feed.h"

namespace sunup::storage {
namespace {

using namespace std::chrono_literals;

bool operator==(const Change& a, const Change& b) { return a.kind == b.kind && a.location == b.location; }

// A change is a known kind, one colon and a location key. The accepted key shows lower-case
// letters, a digit, a hyphen and an underscore; an empty key, a capital, a space, a line end or a
// second colon makes the payload no change at all.
TEST(ChangePayloadTest, OnlyTheKnownFormsAreChanges) {
  const struct {
    const char* payload;
    std::optional<Change> change;
  } kCases[] = {
      {"summary:london", Change{Change::Kind::summary, "london"}},
      {"delivery:new-york_2", Change{Change::Kind::delivery, "new-york_2"}},
      {"summary:", std::nullopt},
      {"summary", std::nullopt},
      {"delivery:London", std::nullopt},
      {"delivery:london\n", std::nullopt},
      {"summary:lon don", std::nullopt},
      {"summary:london:paris", std::nullopt},
      {"Summary:london", std::nullopt},
      {"shard:london", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) {
    auto change = parseChange(c.payload);
    EXPECT_EQ(change.has_value(), c.change.has_value()) << c.payload;
    // Compared only when both sides hold a change: a mismatch in presence is reported above, and
    // an empty optional must not be dereferenced.
    if (change && c.change) {
      EXPECT_TRUE(*change == *c.change) << c.payload;
    }
  }
  // Each letter here is allowed, so it is the length alone, 65 characters, that gets the key
  // refused.
  EXPECT_EQ(parseChange("summary:" + std::string(65, 'a')), std::nullopt);
}

class ChangeFeedTest : public CoordinationTest {
 protected:
  // The changes heard until `wanted` is among them.
  std::vector<Change> hear(ChangeFeed& feed, const Change& wanted) {
    std::vector<Change> heard;
    auto until = std::chrono::steady_clock::now() + 20s;
    // Each wait is short so that the 20 s deadline is looked at between batches.
    while (std::chrono::steady_clock::now() < until) {
      auto changes = feed.wait(200ms);
      EXPECT_TRUE(changes.has_value()) << changes.error().message();
      // A failed wait ends the search early and still reaches the failure below.
      if (!changes) break;
      // The whole batch is kept before it is searched, so the result may also hold changes that
      // came after `wanted`.
      heard.insert(heard.end(), changes->begin(), changes->end());
      for (const auto& c : *changes)
        if (c == wanted) return heard;
    }
    ADD_FAILURE() << "never heard of " << wanted.location;
    return heard;
  }
};

TEST_F(ChangeFeedTest, HearsStoredSummariesMadeDeliveriesAndReleasedShards) {
  auto feed = coord->listen();
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  // Nothing has happened yet: a wait that hears nothing succeeds with an empty list, so callers
  // can tell silence from a lost connection.
  auto quiet = (*feed)->wait(0ms);
  ASSERT_TRUE(quiet.has_value()) << quiet.error().message();
  EXPECT_TRUE(quiet->empty());

  ASSERT_TRUE(db->upsertSummary("london", "Grey.").has_value());
  hear(**feed, {Change::Kind::summary, "london"});
  registerAt(1, "paris");
  ASSERT_TRUE(coord->createDelivery({"paris", "2027-01-01", "{}", 10}).has_value());
  hear(**feed, {Change::Kind::delivery, "paris"});
  auto shard = coord->claimShard("a", 30s).value();
  ASSERT_TRUE(shard.has_value());
  ASSERT_TRUE(coord->releaseShard(*shard, "a", "").has_value());
  // A released shard is told as a delivery change of its location, the same form as a new
  // delivery, since both mean there is work to claim.
  hear(**feed, {Change::Kind::delivery, "paris"});
  // What it does not know is passed over; what follows is heard.
  sql("NOTIFY sunup_changes, 'shard:paris'");
  ASSERT_TRUE(db->upsertSummary("sf", "Fog.").has_value());
  // The unknown payload was sent before this upsert, so it would be in the list by now had it been
  // taken for a change.
  for (const auto& c : hear(**feed, {Change::Kind::summary, "sf"})) EXPECT_NE(c.location, "paris");
}

// A change that rolls back is never told.
TEST_F(ChangeFeedTest, AFailedUpsertTellsNothing) {
  auto feed = coord->listen();
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  // "far too long a text" has 19 characters and breaks the constraint; "Fine." has 5 and passes.
  sql("ALTER TABLE summaries ADD CONSTRAINT short CHECK (length(summary) < 10)");
  EXPECT_FALSE(db->upsertSummary("london", "far too long a text").has_value());
  ASSERT_TRUE(db->upsertSummary("paris", "Fine.").has_value());
  // The Paris change serves as a fence: anything told of London would have come before it, so its
  // absence is shown without waiting for a timeout.
  for (const auto& c : hear(**feed, {Change::Kind::summary, "paris"})) EXPECT_NE(c.location, "london");
}

TEST(ChangeFeedServerTest, FailsAsUnavailableOnceTheServerStops) {
  // A server of its own, because stopping the shared one would break the other tests.
  auto server = sunup::testing::PostgresServer::start();
  ASSERT_TRUE(server.has_value()) << server.error().message();
  auto url = (*server)->createDatabase();
  ASSERT_TRUE(url.has_value()) << url.error().message();
  auto db = openPostgres(*url);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto feed = (*db)->coordination()->listen();
  ASSERT_TRUE(feed.has_value()) << feed.error().message();
  ASSERT_TRUE((*server)->stop().has_value());

  Result<std::vector<Change>> heard;
  auto until = std::chrono::steady_clock::now() + 20s;
  // Waits go on succeeding until the feed notices the lost connection; the deadline keeps a feed
  // that never notices from hanging the test.
  while ((heard = (*feed)->wait(200ms)) && std::chrono::steady_clock::now() < until) {
  }
  ASSERT_FALSE(heard.has_value());
  EXPECT_TRUE(heard.error().is(ErrorKind::unavailable)) << heard.error().message();
  auto again = (*feed)->wait(0ms);  // and stays failed
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrorKind::unavailable));

  ASSERT_TRUE((*server)->restart().has_value());
  // The old feed stays failed, so a new one is opened, and before the upsert, so that the change
  // is told while it listens.
  auto renewed = (*db)->coordination()->listen();
  ASSERT_TRUE(renewed.has_value()) << renewed.error().message();
  // The store's own connections find the server gone first, and come back.
  ASSERT_TRUE(eventually([&] { return (*db)->upsertSummary("london", "Back.").has_value(); }));
  Result<std::vector<Change>> back;
  ASSERT_TRUE(eventually([&] {
    back = (*renewed)->wait(200ms);
    // An error ends the polling too, and is then reported with its message instead of as a
    // timeout.
    return !back || !back->empty();
  }));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->front().location, "london");
}

}  // namespace
}  // namespace sunup::storage
#endif
