// The registry without its index, as replicas on one store run it: two
// registries on one database stand for two replicas, each with a handle of
// its own, and the table is all they share.
#include "push/registry/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/registry_fixture.h"
#include "support/temp_dir.h"
#include "support/test_store.h"

namespace sunup::push {
namespace {

using sunup::testing::body;
using sunup::testing::Engine;
using List = std::vector<std::string>;

class StoredRegistryTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    auto made = sunup::testing::TestStore::make(GetParam(), dir.path());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    store.emplace(std::move(*made));
  }

  // A replica's registry: a handle of its own on the shared database.
  std::unique_ptr<Registry> replica(std::size_t maxStored = 1000,
                                    std::chrono::milliseconds countRefresh = std::chrono::milliseconds(0)) {
    auto db = store->open();
    EXPECT_TRUE(db.has_value()) << db.error().message();
    if (!db) return nullptr;
    Registry::Options options{{false, {}}, maxStored};
    options.keepIndex = false;
    options.countRefresh = countRefresh;
    auto registry = std::make_unique<Registry>(*db, catalogue, options);
    auto loaded = registry->loadSubscriptions();
    EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
    return registry;
  }

  std::optional<storage::SubscriptionRow> row(const RegistrationId& id) {
    auto db = store->open().value();
    auto locations = db->lookupSubscriptionLocations(registrationIdText(id)).value();
    auto json = db->lookupSubscriptionJSON(registrationIdText(id)).value();
    if (!locations || !json) return std::nullopt;
    return storage::SubscriptionRow{registrationIdText(id), *locations, *json};
  }

  sunup::testing::TempDir dir;
  std::optional<sunup::testing::TestStore> store;
  Catalogue catalogue = supportedLocations();
};

TEST_P(StoredRegistryTest, EveryReplicaWritesAndReadsTheSameRows) {
  auto a = replica(), b = replica();
  ASSERT_TRUE(a && b);
  auto made = a->registerSubscription(body(List{"london", "london", "paris"}));
  ASSERT_TRUE(made.has_value()) << made.error().message();
  EXPECT_EQ((*made)->locations(), (List{"london", "paris"}));
  ASSERT_EQ(row((*made)->id())->locations, "london,paris");

  // An update through the other replica starts from the row the first wrote.
  auto updated =
      b->updateRegisteredSubscription((*made)->id(), body(List{"nyc"}, List{"london"}, "https://push.example/2"));
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ((*updated)->locations(), (List{"paris", "nyc"}));
  EXPECT_EQ((*updated)->endpoint(), "https://push.example/2");
  auto stored = row((*made)->id());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->locations, "paris,nyc");
  EXPECT_NE(stored->subscriptionJSON.find("https://push.example/2"), std::string::npos);

  // Nothing is held for sending: those who send read the table.
  for (const auto* r : {a.get(), b.get()}) {
    EXPECT_TRUE(r->recipients("paris").empty());
    EXPECT_TRUE(r->snapshot().empty());
  }
  EXPECT_FALSE(a->removeRegistration(**updated).has_value());
  EXPECT_TRUE(row((*made)->id()));

  // The same refusals and answers as with the index.
  auto refused = b->registerSubscription(body(List{"atlantis"}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message().rfind("invalid registration: ", 0), 0u) << refused.error().message();
  ASSERT_TRUE(a->deleteSubscription((*made)->id()).has_value());
  EXPECT_FALSE(row((*made)->id()));
  for (auto* r : {a.get(), b.get()}) {
    auto gone = r->updateRegisteredSubscription((*made)->id(), body(List{"paris"}));
    ASSERT_FALSE(gone.has_value());
    EXPECT_TRUE(gone.error().is(ErrorKind::notFound)) << gone.error().message();
    auto deleted = r->deleteSubscription((*made)->id());
    ASSERT_FALSE(deleted.has_value());
    EXPECT_TRUE(deleted.error().is(ErrorKind::notFound));
  }
}

// Equal lists are not shared, and nothing keeps a registration's list once
// its caller lets go: memory does not grow with the subscribers.
TEST_P(StoredRegistryTest, NothingIsKeptOfARegistration) {
  auto a = replica();
  ASSERT_TRUE(a);
  std::vector<std::weak_ptr<const LocationList>> lists;
  for (int i = 0; i < 20; ++i) {
    auto made = a->registerSubscription(body(List{"london"}));
    ASSERT_TRUE(made.has_value()) << made.error().message();
    lists.push_back((*made)->sharedLocations());
    auto updated = a->updateRegisteredSubscription((*made)->id(), body(List{"paris"}));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    lists.push_back((*updated)->sharedLocations());
  }
  for (const auto& list : lists) EXPECT_TRUE(list.expired());
  EXPECT_EQ(a->storedCount(), 20u);
}

TEST_P(StoredRegistryTest, TheCapCountsEveryReplicasRows) {
  auto a = replica(3), b = replica(3);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->registerSubscription(body(List{"london"})));
  ASSERT_TRUE(a->registerSubscription(body(List{"paris"})));
  auto last = b->registerSubscription(body(List{"nyc"}));
  ASSERT_TRUE(last.has_value()) << last.error().message();
  for (auto* r : {a.get(), b.get()}) {
    auto refused = r->registerSubscription(body(List{"london"}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(refused.error().is(ErrorKind::limitReached)) << refused.error().message();
    EXPECT_EQ(r->storedCount(), 3u);
    EXPECT_TRUE(r->full());
  }
  // A delete through one makes room for the other.
  ASSERT_TRUE(b->deleteSubscription((*last)->id()));
  EXPECT_TRUE(a->registerSubscription(body(List{"london"})));
  EXPECT_EQ(b->countStored().value(), 3u);

  // Within its refresh a replica goes by the count it read and its own
  // inserts: the others' are missed until then.
  auto c = replica(1000, std::chrono::hours(1)), d = replica(1000);
  ASSERT_TRUE(c && d);
  EXPECT_EQ(c->storedCount(), 3u);
  ASSERT_TRUE(d->registerSubscription(body(List{"paris"})));
  ASSERT_TRUE(c->registerSubscription(body(List{"paris"})));
  EXPECT_EQ(c->storedCount(), 4u);
  EXPECT_EQ(c->countStored().value(), 4u);
  EXPECT_EQ(d->countStored().value(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Engines, StoredRegistryTest, ::testing::ValuesIn(sunup::testing::storeEngines()),
                         sunup::testing::engineName);

}  // namespace
}  // namespace sunup::push
