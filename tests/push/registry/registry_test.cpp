/*
 * Checks the registry of push subscriptions against its SQLite table through registration, update,
 * deletion, removal after a refused send, and reload. An accepted write has to appear both as a
 * row and in the in-memory index that recipients() reads, and expectIndexMatchesTable compares the
 * two. An update makes a new registration object with the same id, so older objects, such as those
 * a fan-out holds, keep their former endpoint and list. To act out a restart, a test builds a
 * second Registry on the same data and calls loadSubscriptions before reading from it.
 */
#include "push/registry/registry.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "core/base64.h"
#include "push/registry/subscription_json.h"
#include "support/registry_fixture.h"

namespace sunup::push {
namespace {

using sunup::testing::body;
using sunup::testing::kAuth;
using sunup::testing::kP256dh;
using sunup::testing::validSubscription;
using List = std::vector<std::string>;

// Builds the comma-separated form that the table stores. An empty list gives an empty text, and an
// empty key leaves nothing between its commas: {"", "london"} becomes ",london".
std::string joined(const List& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return out;
}

class RegistryTest : public sunup::testing::RegistryFixture {
 protected:
  // An absent list and an empty one are different inputs, hence the optional. A refused
  // registration is reported here and comes back as null, so callers that go on to use the result
  // assert on it first.
  RegistrationPtr registered(std::optional<List> locations, std::string endpoint = "https://push.example/send/1") {
    auto reg = registry->registerSubscription(body(std::move(locations), std::nullopt, std::move(endpoint)));
    EXPECT_TRUE(reg.has_value()) << reg.error().message();
    return reg.value_or(nullptr);
  }

  // Looks the row up by id, so an object from before an update still finds the current text. The
  // row must exist: at() throws otherwise.
  std::string storedText(const RegistrationPtr& reg) { return rows().at(registrationIdText(reg->id())).locations; }

  // Every row is indexed, with its own subscription and list, once under each
  // distinct non-empty key of its stored text, and nowhere else; the index
  // holds nothing without a row.
  void expectIndexMatchesTable(const Registry& r) {
    // First the index is walked and each entry compared with its row, then the table is walked to
    // find rows that lack an entry. Rows that a load leaves out of the index would fail the second
    // pass, so the tests that load such rows look at recipients() instead.
    std::map<std::string, storage::SubscriptionRow> table;
    auto scanned = db->scanSubscriptions().value();
    for (auto& row : scanned) table[row.id] = row;
    std::map<std::string, std::set<std::string>> where;
    for (const auto& [key, list] : r.snapshot()) {
      for (const auto& reg : list) {
        std::string id = registrationIdText(reg->id());
        ASSERT_TRUE(table.contains(id)) << "indexed without a row: " << id;
        // The insert reports false when the id was already seen under this key, which catches a
        // registration listed twice for one location.
        EXPECT_TRUE(where[id].insert(key).second) << id << " twice under " << key;
        auto stored = readPushSubscription(table[id].subscriptionJSON).value();
        EXPECT_EQ(reg->endpoint(), stored.endpoint) << id;
        // Compared as decoded bytes, because the stored text may use a different base64 form of
        // the same key.
        EXPECT_EQ(reg->keys(), decodeSubscriberKeys(stored.auth, stored.p256dh).value()) << id;
        // Only a listed location puts a registration in the index, so anything found there must
        // have a list.
        ASSERT_TRUE(reg->locations().has_value());
        EXPECT_EQ(joined(*reg->locations()), table[id].locations) << id;
      }
    }
    for (const auto& [id, row] : table) {
      std::set<std::string> want;
      std::string_view text = row.locations;
      // Splits the stored text at its commas: ",london,,paris," yields "", "london", "", "paris"
      // and "", of which only london and paris are wanted. An empty text yields one empty key and
      // so wants nothing.
      for (std::size_t start = 0;;) {
        auto comma = text.find(',', start);
        auto key = std::string(text.substr(start, comma - start));
        if (!key.empty()) want.insert(key);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      // For an id the first pass never met, where[id] is an empty set, so a row without locations
      // matches.
      EXPECT_EQ(where[id], want) << id;
    }
  }
};

// Only neighbouring duplicates are collapsed: london, london, paris becomes london,paris, while
// london, paris, london is stored in full. The index still holds the registration once per
// location. An absent and an empty list are both stored as an empty text, yet the returned object
// tells them apart.
TEST_F(RegistryTest, RegisterStoresCollapsedListAndIndexesEachLocationOnce) {
  struct Case {
    std::optional<List> locations;
    std::string text;
    std::optional<List> answer;
    List indexedUnder;
  } cases[] = {
      {List{"london", "london", "paris"}, "london,paris", List{"london", "paris"}, {"london", "paris"}},
      {List{"london", "paris", "london"},
       "london,paris,london",
       List{"london", "paris", "london"},
       {"london", "paris"}},
      {List{}, "", List{}, {}},
      {std::nullopt, "", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto reg = registered(c.locations);
    ASSERT_TRUE(reg);
    std::string id = registrationIdText(reg->id());
    EXPECT_EQ(storedText(reg), c.text);
    EXPECT_EQ(reg->locations(), c.answer);
    EXPECT_EQ(rows().at(id).subscriptionJSON, pushSubscriptionJSON(validSubscription()));
    // Goes through every known location, not just the wanted ones, so a stray index entry is found
    // too.
    for (const auto& [key, location] : locations) {
      bool want = std::find(c.indexedUnder.begin(), c.indexedUnder.end(), key) != c.indexedUnder.end();
      auto ids = indexed(key);
      // Registrations from earlier cases are still in the index, so this id is counted instead of
      // comparing whole lists.
      EXPECT_EQ(std::count(ids.begin(), ids.end(), id), want ? 1 : 0) << c.text << " " << key;
    }
  }
  expectIndexMatchesTable(*registry);
}

// Additions are appended first, then removals take out each match, then neighbouring duplicates
// are collapsed. Adding and removing paris in one update therefore leaves london alone. Taking
// paris out of london, paris, london leaves two neighbouring londons, which become one. Removing a
// location that is unknown or not in the list is accepted and does nothing.
TEST_F(RegistryTest, UpdateMergesListsAndReindexes) {
  struct Case {
    std::optional<List> start;
    std::optional<List> add, remove;
    std::string text;
    List answer;
  } cases[] = {
      {List{}, List{"paris"}, std::nullopt, "paris", List{"paris"}},
      {std::nullopt, List{"paris"}, std::nullopt, "paris", List{"paris"}},
      {List{"london"}, std::nullopt, List{"london"}, "", List{}},
      {List{"london"}, List{"paris"}, List{"paris"}, "london", List{"london"}},
      {List{"london", "paris"}, List{"paris"}, std::nullopt, "london,paris", List{"london", "paris"}},
      {List{"london", "paris"}, List{"london"}, std::nullopt, "london,paris,london", List{"london", "paris", "london"}},
      {List{"london", "paris", "london"}, std::nullopt, List{"paris"}, "london", List{"london"}},
      {List{"london"}, std::nullopt, List{"atlantis", ""}, "london", List{"london"}},
  };
  for (const auto& c : cases) {
    auto reg = registered(c.start);
    ASSERT_TRUE(reg);
    // Each update also brings a new endpoint, which must take effect whatever happens to the list.
    auto updated = registry->updateRegisteredSubscription(reg->id(), body(c.add, c.remove, "https://push.example/new"));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    EXPECT_EQ((*updated)->id(), reg->id());
    EXPECT_EQ((*updated)->locations(), std::optional<List>(c.answer)) << c.text;
    // The object from before the update serves here because the id does not change.
    EXPECT_EQ(storedText(reg), c.text);
    EXPECT_EQ((*updated)->endpoint(), "https://push.example/new");
  }
  expectIndexMatchesTable(*registry);
}

TEST_F(RegistryTest, EmptyKeysAreNeverStoredOrAnswered) {
  // Every location removed, then one added.
  auto reg = registered(List{"london"});
  ASSERT_TRUE(reg);
  auto emptied = registry->updateRegisteredSubscription(reg->id(), body(std::nullopt, List{"london"}));
  ASSERT_TRUE(emptied.has_value()) << emptied.error().message();
  EXPECT_EQ(storedText(reg), "");
  // The stored text is empty at this point. Read back as one empty key, it would turn into
  // ",paris" once paris is added.
  auto added = registry->updateRegisteredSubscription(reg->id(), body(List{"paris"}, std::nullopt));
  ASSERT_TRUE(added.has_value()) << added.error().message();
  EXPECT_EQ((*added)->locations(), std::optional<List>(List{"paris"}));
  EXPECT_EQ(storedText(reg), "paris");

  // Rows written with empty keys load as they are and are cleaned by their
  // next update.
  const std::string id = "0190a000-0000-7000-8000-0000000000aa";
  // Inserted past the registry, since registration would not accept an empty key.
  ASSERT_TRUE(db->insertSubscription(storage::SubscriptionRow{id, ",london,,paris,", pushSubscriptionJSON(validSubscription())}));
  Registry fresh(storage::openSQLite(uri()).value(), locations, {{false, {}}});
  ASSERT_TRUE(fresh.loadSubscriptions().has_value());
  ASSERT_EQ(fresh.recipients("london").size(), 1u);
  // Loading keeps the empty keys in the answered list but must not index the registration under
  // them.
  EXPECT_EQ(fresh.recipients("london")[0]->locations(), std::optional<List>(List{"", "london", "", "paris", ""}));
  // No locations to add or remove, yet the update still writes the list back, now without its
  // empty keys.
  auto cleaned = fresh.updateRegisteredSubscription(parseRegistrationId(id).value(), body(std::nullopt, std::nullopt));
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().message();
  EXPECT_EQ((*cleaned)->locations(), std::optional<List>(List{"london", "paris"}));
  EXPECT_EQ(rows().at(id).locations, "london,paris");
  expectIndexMatchesTable(fresh);
}

TEST_F(RegistryTest, UpdateReplacesTheObjectEverywhereInPlace) {
  auto a = registered(List{"london", "paris"}, "https://push.example/a");
  auto b = registered(List{"london"}, "https://push.example/b");
  auto a2 = registry->updateRegisteredSubscription(a->id(), body(List{"nyc"}, List{"paris"}, "https://push.example/a2"))
                .value();

  std::string idA = registrationIdText(a->id()), idB = registrationIdText(b->id());
  // The index lists registrations in the order they came. An update puts the new object in the old
  // one's place, so a stays ahead of b although it was written later.
  EXPECT_EQ(indexed("london"), (List{idA, idB}));  // a keeps its place
  EXPECT_EQ(indexed("paris"), List{});
  EXPECT_EQ(indexed("nyc"), List{idA});
  // Both locations must answer with the very object that the update returned; an older copy left
  // under one key would go on sending to the old endpoint.
  EXPECT_EQ(registry->recipients("london")[0], a2);
  EXPECT_EQ(registry->recipients("nyc")[0], a2);
}

TEST_F(RegistryTest, DeleteRemovesRowAndIndexAtOnce) {
  auto keep = registered(List{"london"});
  auto gone = registered(List{"london", "paris"});
  ASSERT_TRUE(registry->deleteSubscription(gone->id()).has_value());
  EXPECT_FALSE(rows().contains(registrationIdText(gone->id())));
  EXPECT_EQ(indexed("london"), List{registrationIdText(keep->id())});
  EXPECT_EQ(indexed("paris"), List{});

  // Once the row is gone, a second delete and an update both answer notFound, and the update must
  // not bring the registration back.
  auto again = registry->deleteSubscription(gone->id());
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrorKind::notFound));
  auto update = registry->updateRegisteredSubscription(gone->id(), body(List{"paris"}));
  ASSERT_FALSE(update.has_value());
  EXPECT_TRUE(update.error().is(ErrorKind::notFound));
  EXPECT_EQ(rows().size(), 1u);
  expectIndexMatchesTable(*registry);
}

TEST_F(RegistryTest, RefusesBadInputBeforeStoringAnything) {
  auto existing = registered(List{"london"});
  // Starts with the byte 0x03 and has 33 bytes, the form that carries X alone; only the
  // uncompressed 65-byte form is accepted.
  std::string compressed = "AyVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcx";
  std::string offCurve = kP256dh;
  offCurve.back() = 'w';  // changes the last bits of Y
  std::string wrongPrefix = kP256dh;
  // In base64, B is 000001 and Q is 010000, so the first eight bits become 00000101.
  wrongPrefix[1] = 'Q';  // 0x05 instead of 0x04
  struct Case {
    // Every input is tried as a registration and as an update. The "nul" case gives its length
    // because the string would otherwise end at the zero byte: 21 characters of URL and the zero
    // make 22, which leaves out the x.
    const char* name;
    std::optional<PushSubscription> sub;
    std::optional<List> locations;
  } cases[] = {
      {"no subscription", std::nullopt, List{"london"}},
      {"empty subscription", PushSubscription{}, List{"london"}},
      {"plain http", PushSubscription{"http://push.example/x", kAuth, kP256dh}, std::nullopt},
      {"no scheme", PushSubscription{"push.example/x", kAuth, kP256dh}, std::nullopt},
      {"other scheme", PushSubscription{"ftp://push.example/x", kAuth, kP256dh}, std::nullopt},
      {"no host", PushSubscription{"https:///x", kAuth, kP256dh}, std::nullopt},
      {"only scheme", PushSubscription{"https://", kAuth, kP256dh}, std::nullopt},
      {"blank", PushSubscription{"https://push.example/a b", kAuth, kP256dh}, std::nullopt},
      {"nul", PushSubscription{std::string("https://push.example/\0x", 22), kAuth, kP256dh}, std::nullopt},
      {"compressed p256dh", PushSubscription{"https://push.example/x", kAuth, compressed}, std::nullopt},
      {"off-curve p256dh", PushSubscription{"https://push.example/x", kAuth, offCurve}, std::nullopt},
      {"wrong prefix", PushSubscription{"https://push.example/x", kAuth, wrongPrefix}, std::nullopt},
      {"not base64", PushSubscription{"https://push.example/x", kAuth, "!!!!"}, std::nullopt},
      {"empty auth", PushSubscription{"https://push.example/x", "", kP256dh}, std::nullopt},
      {"unknown location", validSubscription(), List{"london", "atlantis"}},
      {"empty location", validSubscription(), List{""}},
  };
  auto before = rows();
  for (const auto& c : cases) {
    SubscriptionUpdate input{c.sub, c.locations, std::nullopt};
    EXPECT_FALSE(registry->registerSubscription(input).has_value()) << c.name;
    auto update = registry->updateRegisteredSubscription(existing->id(), input);
    ASSERT_FALSE(update.has_value()) << c.name;
    // The registration does exist, so the error has to be about the input.
    EXPECT_FALSE(update.error().is(ErrorKind::notFound)) << c.name;
  }
  EXPECT_EQ(rows().size(), before.size());
  // A refused update must not have touched the row either, so its JSON is compared with the copy
  // taken before the loop.
  EXPECT_EQ(rows().begin()->second.subscriptionJSON, before.begin()->second.subscriptionJSON);
  EXPECT_EQ(indexed("london"), List{registrationIdText(existing->id())});
  expectIndexMatchesTable(*registry);
}

// Clients may send either base64 alphabet, with or without padding. The 65-byte key takes 87
// characters and one equals sign, the 16-byte secret 22 characters and two. The endpoint here also
// mixes upper and lower case and has a port and a query.
TEST_F(RegistryTest, AcceptsEveryKeyEncodingAndPlainHTTPWhenAllowed) {
  // The same key and secret in standard base64 with padding and URL-safe with it.
  std::string stdP256dh = kP256dh, stdAuth = kAuth;
  for (auto* s : {&stdP256dh, &stdAuth}) {
    std::replace(s->begin(), s->end(), '-', '+');
    std::replace(s->begin(), s->end(), '_', '/');
  }
  for (const auto& [p256dh, auth] :
       {std::pair{stdP256dh + "=", stdAuth + "=="}, std::pair{std::string(kP256dh) + "=", std::string(kAuth) + "=="},
        std::pair{stdP256dh, stdAuth}}) {
    SubscriptionUpdate input{PushSubscription{"HTTPS://Push.Example:8443/x?y=1", auth, p256dh}, List{"sf"}, {}};
    EXPECT_TRUE(registry->registerSubscription(input).has_value()) << p256dh;
  }
  SubscriptionUpdate local{PushSubscription{"http://127.0.0.1:9/x", kAuth, kP256dh}, std::nullopt, {}};
  EXPECT_FALSE(registry->registerSubscription(local).has_value());
  // The same plain http endpoint is refused by the fixture's registry and accepted by this one,
  // which differs in the first option.
  Registry lenient(db, locations, {{true, {}}});
  EXPECT_TRUE(lenient.registerSubscription(local).has_value());
}

// removeRegistration takes the object a message was sent from, not only its id. A refusal by the
// old endpoint says nothing about the new one, so the row stays unless the stored endpoint is
// still the same.
TEST_F(RegistryTest, RemoveRegistrationUnlessItMovedToAnotherEndpoint) {
  auto reg = registered(List{"london", "paris"}, "https://push.example/old");
  auto moved =
      registry->updateRegisteredSubscription(reg->id(), body(std::nullopt, std::nullopt, "https://push.example/new"));
  ASSERT_TRUE(moved.has_value());

  EXPECT_EQ(registry->removeRegistration(*reg).value(), false);  // the old endpoint's refusal
  EXPECT_TRUE(rows().contains(registrationIdText(reg->id())));
  EXPECT_EQ(indexed("london").size(), 1u);

  EXPECT_EQ(registry->removeRegistration(**moved).value(), true);
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(indexed("london"), List{});
  EXPECT_EQ(indexed("paris"), List{});
  // Removing what is already gone is no error; it answers false.
  EXPECT_EQ(registry->removeRegistration(**moved).value(), false);
}

TEST_F(RegistryTest, RemovedRegistrationIsGoneFromRowIndexAndLaterCalls) {
  auto a = registered(List{"london"}, "https://push.example/a");
  auto b = registered(List{"london", "paris"}, "https://push.example/b");
  auto c = registered(List{"paris", "london"}, "https://push.example/c");
  std::string idA = registrationIdText(a->id()), idB = registrationIdText(b->id()), idC = registrationIdText(c->id());

  // As a fan-out holds it: the copy it was sent from.
  auto sent = registry->recipients("paris").at(0);
  // An identical pointer: recipients() hands out the object that registration returned, not a
  // rebuilt one.
  ASSERT_EQ(sent, b);
  EXPECT_EQ(registry->removeRegistration(*sent).value(), true);
  EXPECT_FALSE(rows().contains(idB));
  EXPECT_EQ(registry->storedCount(), 2u);
  EXPECT_EQ(indexed("london"), (List{idA, idC}));
  EXPECT_EQ(indexed("paris"), List{idC});
  expectIndexMatchesTable(*registry);

  // A second refusal for the same copy changes nothing and must not lower the stored count again.
  EXPECT_EQ(registry->removeRegistration(*sent).value(), false);
  EXPECT_EQ(registry->storedCount(), 2u);
  EXPECT_TRUE(registry->deleteSubscription(b->id()).error().is(ErrorKind::notFound));
  EXPECT_TRUE(registry->updateRegisteredSubscription(b->id(), body(List{"nyc"})).error().is(ErrorKind::notFound));
  EXPECT_EQ(indexed("nyc"), List{});

  // Writes after the removal keep the others in place.
  auto c2 = registry->updateRegisteredSubscription(c->id(), body(List{"nyc"}, List{"paris"})).value();
  auto d = registered(List{"london"}, "https://push.example/d");
  // c lost paris and gained nyc but keeps its place under london, and d goes to the end. A removal
  // that left a gap or a wrong position behind would show here.
  EXPECT_EQ(indexed("london"), (List{idA, idC, registrationIdText(d->id())}));
  EXPECT_EQ(indexed("paris"), List{});
  EXPECT_EQ(indexed("nyc"), List{idC});
  expectIndexMatchesTable(*registry);

  // Removed through the API while a fan-out still holds it.
  auto heldA = registry->recipients("london").at(0);
  ASSERT_TRUE(registry->deleteSubscription(a->id()).has_value());
  EXPECT_EQ(registry->removeRegistration(*heldA).value(), false);
  EXPECT_EQ(registry->storedCount(), 2u);
  expectIndexMatchesTable(*registry);
}

// Only the endpoint decides. A changed list does not protect a registration whose endpoint is the
// one that refused, and an unchanged list does not matter when the endpoint is new.
TEST_F(RegistryTest, RemovingAnUpdatedRegistrationDependsOnItsEndpoint) {
  struct Case {
    std::optional<List> start;
    std::optional<List> add, remove;
    std::string endpoint;
    bool removed;
  } cases[] = {
      {List{"london"}, std::nullopt, std::nullopt, "https://push.example/new", false},
      {List{"london"}, List{"paris"}, List{"london"}, "https://push.example/new", false},
      {std::nullopt, List{"paris"}, std::nullopt, "https://push.example/new", false},
      {List{"london"}, std::nullopt, List{"london"}, "https://push.example/new", false},
      // The same endpoint: the refusal still holds for the registration.
      {List{"london"}, List{"paris"}, std::nullopt, "https://push.example/old", true},
      {std::nullopt, List{"paris"}, std::nullopt, "https://push.example/old", true},
      {List{"london"}, std::nullopt, List{"london"}, "https://push.example/old", true},
  };
  for (const auto& c : cases) {
    // The dash marks a start without a list, which an empty text would not tell from an empty one.
    SCOPED_TRACE(joined(c.start.value_or(List{"-"})) + " -> " + c.endpoint);
    auto old = registered(c.start, "https://push.example/old");
    auto now = registry->updateRegisteredSubscription(old->id(), body(c.add, c.remove, c.endpoint)).value();
    std::string id = registrationIdText(old->id());
    EXPECT_EQ(registry->removeRegistration(*old).value(), c.removed);
    EXPECT_EQ(rows().contains(id), !c.removed);
    // The dereference is valid because every case has a list after its update: those that start
    // without one add paris.
    for (const auto& key : *now->locations()) {
      auto ids = indexed(key);
      EXPECT_EQ(std::count(ids.begin(), ids.end(), id), c.removed ? 0 : 1) << key;
    }
    // The current object is removed at most once.
    EXPECT_EQ(registry->removeRegistration(*now).value(), !c.removed);
    EXPECT_FALSE(rows().contains(id));
  }
  EXPECT_EQ(registry->storedCount(), 0u);
  expectIndexMatchesTable(*registry);
}

TEST_F(RegistryTest, ManyRemovalsKeepOrderAndContentAndFreeTheRemoved) {
  // A model of what "london" must answer, in order, as endpoints.
  std::vector<std::string> model;
  auto endpoint = [](int i) { return "https://push.example/r" + std::to_string(i); };
  for (int i = 0; i < 48; ++i) {
    // Every third registration is also under paris, so removals have to keep two lists of
    // different lengths in order.
    registered(i % 3 == 0 ? List{"london", "paris"} : List{"london"}, endpoint(i));
    model.push_back(endpoint(i));
  }
  auto only = registered(List{"sf", "tokyo"});
  // A weak pointer watches the list without keeping it alive. Neither another registration nor the
  // rest of the test uses sf with tokyo.
  std::weak_ptr<const LocationList> onlyList = only->sharedLocations();
  ASSERT_EQ(registry->removeRegistration(*only).value(), true);
  only.reset();

  auto londonEndpoints = [&] {
    std::vector<std::string> out;
    for (const auto& reg : registry->recipients("london")) out.emplace_back(reg->endpoint());
    return out;
  };
  int next = 48;
  // Each round halves the list and adds four, so its length goes 48, 28, 18, 13, 10, 9, 8. Odd
  // lengths such as 13, where seven go and six stay, are covered as well.
  for (int round = 0; round < 6; ++round) {
    // Every other registration refused, as a fan-out over a copy does.
    auto sent = registry->recipients("london");
    // The loop runs over a copy, so removing from the registry does not shift the positions it
    // steps through.
    for (std::size_t i = 0; i < sent.size(); i += 2) {
      ASSERT_EQ(registry->removeRegistration(*sent[i]).value(), true);
      std::erase(model, std::string(sent[i]->endpoint()));
    }
    EXPECT_EQ(londonEndpoints(), model) << "round " << round;
    // An update keeps the place; a new registration goes last.
    if (!model.empty()) {
      auto first = registry->recipients("london").front();
      auto moved = registry->updateRegisteredSubscription(first->id(), body(std::nullopt, std::nullopt, endpoint(next)));
      ASSERT_TRUE(moved.has_value());
      // The update above used this same number; the increment comes only now, so that the next
      // registration gets a new endpoint.
      model.front() = endpoint(next++);
    }
    for (int k = 0; k < 4; ++k) {
      registered(List{"london"}, endpoint(next));
      model.push_back(endpoint(next++));
    }
    EXPECT_EQ(londonEndpoints(), model) << "round " << round;
    // Every registration left is under london, so the model's length is also the number of rows.
    EXPECT_EQ(registry->storedCount(), model.size());
    expectIndexMatchesTable(*registry);
  }
  // Removed objects do not stay in the index for good.
  EXPECT_EQ(onlyList.use_count(), 1);  // the interned list alone

  Registry fresh(storage::openSQLite(uri()).value(), locations, {{false, {}}});
  ASSERT_TRUE(fresh.loadSubscriptions().has_value());
  std::vector<std::string> loaded;
  for (const auto& reg : fresh.recipients("london")) loaded.emplace_back(reg->endpoint());
  // The order after a load is not compared, only the content, so both sides are sorted.
  std::sort(loaded.begin(), loaded.end());
  std::sort(model.begin(), model.end());
  EXPECT_EQ(loaded, model);
}

// The writes leave a with london,sf, b with paris, d with sf, and c deleted. For a, dropping paris
// brings its two londons together and they collapse. The reloaded index has to match the one that
// was built step by step.
TEST_F(RegistryTest, RestartRebuildsTheSameIndex) {
  auto a = registered(List{"london", "paris", "london"}, "https://push.example/a");
  auto b = registered(std::nullopt, "https://push.example/b");
  auto c = registered(List{"nyc"}, "https://push.example/c");
  auto d = registered(List{"sf"}, "https://push.example/d");
  ASSERT_TRUE(registry->updateRegisteredSubscription(b->id(), body(List{"paris"}, {}, "https://push.example/b2")));
  ASSERT_TRUE(registry->updateRegisteredSubscription(a->id(), body(List{"sf"}, List{"paris"})));
  ASSERT_TRUE(registry->deleteSubscription(c->id()));

  Registry fresh(storage::openSQLite(uri()).value(), locations, {{false, {}}});
  ASSERT_TRUE(fresh.loadSubscriptions().has_value());
  expectIndexMatchesTable(fresh);

  // Describes each registration by id, endpoint and list in sets, so that order under a key does
  // not matter and differing objects can be compared across two registries.
  auto view = [](const Registry& r) {
    std::map<std::string, std::set<std::string>> out;
    for (const auto& [key, list] : r.snapshot())
      for (const auto& reg : list)
        out[key].insert(registrationIdText(reg->id()) + " " + std::string(reg->endpoint()) + " " +
                        joined(*reg->locations()));
    return out;
  };
  EXPECT_EQ(view(fresh), view(*registry));
  EXPECT_EQ(view(fresh)["paris"].size(), 1u);  // b, under "paris"
  // A load of sound rows gives no warning.
  EXPECT_TRUE(logged().empty());
}

// One good row and five inserted ones make six. Three have JSON that cannot be read as a
// subscription and one has a bad id, which gives four warnings. The last loads: its id is read
// regardless of letter case and written in lower case, and its doubled paris is indexed once.
TEST_F(RegistryTest, LoadSkipsUnreadableRowsAndKeepsThem) {
  auto good = registered(List{"london"});
  ASSERT_TRUE(db->insertSubscription(storage::SubscriptionRow{"0190a000-0000-7000-8000-000000000001", "london", "{not json"}));
  ASSERT_TRUE(db->insertSubscription(storage::SubscriptionRow{"0190a000-0000-7000-8000-000000000002", "london", "{\"endpoint\":1}"}));
  ASSERT_TRUE(db->insertSubscription(storage::SubscriptionRow{"0190a000-0000-7000-8000-000000000003", "london", "{} trailing"}));
  ASSERT_TRUE(db->insertSubscription(storage::SubscriptionRow{"not-an-id", "london", pushSubscriptionJSON(validSubscription())}));
  ASSERT_TRUE(db->insertSubscription(storage::SubscriptionRow{"0190A000-0000-7000-8000-000000000004", "paris,paris,a,b",
                                           pushSubscriptionJSON(validSubscription())}));

  Registry fresh(db, locations, {{false, {}}});
  ASSERT_TRUE(fresh.loadSubscriptions().has_value());
  ASSERT_EQ(fresh.recipients("london").size(), 1u);
  EXPECT_EQ(fresh.recipients("london")[0]->id(), good->id());
  ASSERT_EQ(fresh.recipients("paris").size(), 1u);
  EXPECT_EQ(registrationIdText(fresh.recipients("paris")[0]->id()), "0190a000-0000-7000-8000-000000000004");
  EXPECT_EQ(fresh.recipients("a").size(), 1u);
  EXPECT_EQ(fresh.recipients("b").size(), 1u);
  // Skipping is not deleting: unreadable rows stay in the table.
  EXPECT_EQ(rows().size(), 6u);

  auto lines = logged();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_NE(lines[0].find("WARN invalid web push subscription json encountered id=0190a000-0000-7000-8000-000000000001 "
                          "error=\"invalid JSON: "),
            std::string::npos)
      << lines[0];
  EXPECT_NE(
      lines[1].find("id=0190a000-0000-7000-8000-000000000002 error=\"\\\"endpoint\\\" is a number, not a string\""),
      std::string::npos)
      << lines[1];
  EXPECT_NE(
      lines[2].find("WARN invalid web push subscription json encountered id=0190a000-0000-7000-8000-000000000003"),
      std::string::npos);
  EXPECT_NE(lines[3].find("WARN unable to load a subscription error=\"invalid registration id \\\"not-an-id\\\"\""),
            std::string::npos)
      << lines[3];
}

// An operator who narrows the allowed push services loses no row: those
// outside are kept, warned of once each and left out of every fan-out, and
// an update to an allowed endpoint brings one back.
TEST_F(RegistryTest, LoadKeepsRowsOutsideTheAllowedServicesButSendsThemNothing) {
  auto fcm = registered(List{"london"}, "https://fcm.googleapis.com/fcm/send/a");
  auto other = registered(List{"london", "paris"}, "https://push.example/b");
  auto wns = registered(List{"paris"}, "https://db3.notify.windows.com/?token=c");
  // Written before the one parse refused such endpoints.
  ASSERT_TRUE(db->insertSubscription(storage::SubscriptionRow{
      "0190a000-0000-7000-8000-000000000005", "london",
      pushSubscriptionJSON(validSubscription("https://fcm.googleapis.co%6d/x"))}));
  // The exact number of lines is checked below, so only those of the load may be in the log.
  logLines.clear();

  Registry fresh(db, locations, {{false, HostAllowlist::browserPushServices()}});
  ASSERT_TRUE(fresh.loadSubscriptions().has_value());
  auto ids = [&](std::string_view key) {
    std::vector<std::string> out;
    for (const auto& reg : fresh.recipients(key)) out.push_back(registrationIdText(reg->id()));
    return out;
  };
  EXPECT_EQ(ids("london"), std::vector<std::string>{registrationIdText(fcm->id())});
  EXPECT_EQ(ids("paris"), std::vector<std::string>{registrationIdText(wns->id())});
  // Rows that are kept but not sent to still count as stored.
  EXPECT_EQ(fresh.storedCount(), 4u);
  EXPECT_EQ(rows().size(), 4u);
  auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("WARN push endpoint refused, registration kept but not sent to id=" +
                          registrationIdText(other->id()) +
                          " error=\"push endpoint host push.example is not one of the allowed push services\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("id=0190a000-0000-7000-8000-000000000005 error=\"push endpoint host has a %-escape\""),
            std::string::npos)
      << lines[1];

  // Updated to an allowed service, it is sent to again; to another outside, refused.
  EXPECT_FALSE(fresh.updateRegisteredSubscription(other->id(), body(List{"paris"}, {}, "https://push.example/c")));
  ASSERT_TRUE(fresh.updateRegisteredSubscription(
      other->id(), body(std::nullopt, std::nullopt, "https://updates.push.services.mozilla.com/wpush/v2/b")));
  // The update named no locations, so the row's own london and paris are what the registration is
  // indexed under again.
  EXPECT_EQ(ids("london").size(), 2u);
  EXPECT_EQ(ids("paris").size(), 2u);
}

TEST_F(RegistryTest, RegistrationsStopAtTheCap) {
  // The last option is the cap, here two registrations.
  Registry capped(db, locations, {{false, {}}, 2});
  ASSERT_TRUE(capped.loadSubscriptions());
  EXPECT_FALSE(capped.full());
  auto first = capped.registerSubscription(body(List{"london"}));
  ASSERT_TRUE(first);
  ASSERT_TRUE(capped.registerSubscription(body(List{"london"})));
  EXPECT_TRUE(capped.full());
  // Refused before anything is written: rows and index both stay at two.
  auto refused = capped.registerSubscription(body(List{"london"}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrorKind::limitReached)) << refused.error().message();
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(capped.recipients("london").size(), 2u);
  // Updates add nothing and still work; a delete makes room.
  EXPECT_TRUE(capped.updateRegisteredSubscription((*first)->id(), body(List{"paris"})));
  ASSERT_TRUE(capped.deleteSubscription((*first)->id()));
  EXPECT_FALSE(capped.full());
  EXPECT_TRUE(capped.registerSubscription(body(List{"london"})));

  // Rows loaded count too: a restart over the cap refuses new ones.
  Registry smaller(db, locations, {{false, {}}, 1});
  ASSERT_TRUE(smaller.loadSubscriptions());
  EXPECT_TRUE(smaller.full());
  EXPECT_FALSE(smaller.registerSubscription(body(List{"london"})));
}

TEST_F(RegistryTest, LoadHoldsTheKeysInBinaryAndRefusesKeysThatDoNotDecode) {
  const auto auth = base64::decodeRawURL(kAuth).value();
  const auto point = base64::decodeRawURL(kP256dh).value();
  auto hybrid = point;
  // The hybrid form keeps all 65 bytes and puts the parity of Y in the first one: 0x06 for an even
  // last byte, 0x07 for an odd one. The point itself is right, so it can only be refused for its
  // form.
  hybrid[0] = 0x06 | (point[64] & 1);
  auto json = [](std::string_view a, std::string_view p) {
    return pushSubscriptionJSON({"https://push.example/x", std::string(a), std::string(p)});
  };
  const std::string p256dhRefused = "error=\"p256dh is not an uncompressed P-256 public key\"";
  struct Case {
    // Rows go into the table directly, so these texts reach the loader without being checked on
    // registration. When both keys are missing, the error names p256dh.
    std::string name, json, warning;  // warning empty: loaded
  } cases[] = {
      {"plain form", json(kAuth, kP256dh), ""},
      {"other member order, white space, escapes",
       std::string(R"( {"keys": {"p256dh": ")") + kP256dh + R"(", "auth": ")" + kAuth +
           R"("}, "endpoint": "https:\/\/push.example\/x"} )",
       ""},
      {"standard alphabet, padded", json(base64::encodeStd(auth), base64::encodeStd(point)), ""},
      {"no keys", R"({"endpoint":"https://push.example/x"})", p256dhRefused},
      {"64-byte p256dh", json(kAuth, base64::encodeRawURL(point.data() + 1, 64)), p256dhRefused},
      {"compressed p256dh", json(kAuth, base64::encodeRawURL(point.data(), 33)), p256dhRefused},
      {"hybrid p256dh", json(kAuth, base64::encodeRawURL(hybrid)), p256dhRefused},
      {"p256dh not base64", json(kAuth, "!!!!"), p256dhRefused},
      {"auth not base64", json("!!", kP256dh), "error=\"auth is not base64\""},
      {"15-byte auth", json(base64::encodeRawURL(auth.data(), 15), kP256dh),
       "error=\"auth is not a 16-byte secret\""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // An id is 36 characters and needs one more for the closing zero. The case number fills the
    // last twelve digits, so case 9 ends in 000000000009 and ties each log line to its case.
    char id[37];
    std::snprintf(id, sizeof id, "0190a000-0000-7000-8000-%012zx", i);
    ASSERT_TRUE(db->insertSubscription(storage::SubscriptionRow{id, "london", cases[i].json}));
  }
  Registry fresh(db, locations, {{false, {}}});
  ASSERT_TRUE(fresh.loadSubscriptions().has_value());
  std::map<std::string, RegistrationPtr> loaded;
  // Keyed by id, so the checks do not depend on the order of the load.
  for (const auto& reg : fresh.recipients("london")) loaded[registrationIdText(reg->id())] = reg;
  auto lines = logged();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    char id[37];
    std::snprintf(id, sizeof id, "0190a000-0000-7000-8000-%012zx", i);
    // With an empty warning the text ends after the id, so any such warning for a row that should
    // load is counted.
    auto warned = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find("WARN invalid web push subscription json encountered id=" + std::string(id) + " " +
                       c.warning) != std::string::npos;
    });
    if (c.warning.empty()) {
      ASSERT_TRUE(loaded.contains(id)) << c.name;
      EXPECT_EQ(loaded[id]->endpoint(), "https://push.example/x") << c.name;
      // Different spellings of one key must end as the same bytes.
      EXPECT_TRUE(std::ranges::equal(loaded[id]->keys().auth, auth)) << c.name;
      EXPECT_TRUE(std::ranges::equal(loaded[id]->keys().p256dh, point)) << c.name;
      EXPECT_EQ(warned, 0) << c.name;
    } else {
      EXPECT_FALSE(loaded.contains(id)) << c.name;
      EXPECT_EQ(warned, 1) << c.name;
    }
  }
  // Refused rows count as well, since they remain in the table.
  EXPECT_EQ(fresh.storedCount(), std::size(cases));
}

// Registrations with equal lists share one list object instead of each holding a copy, so
// sharedLocations() is compared by pointer.
TEST_F(RegistryTest, EqualListsAreSharedAndListsNobodyHoldsGo) {
  auto a = registered(List{"london", "paris"});
  auto b = registered(List{"london", "paris"});
  auto c = registered(List{"nyc"});
  auto none1 = registered(std::nullopt), none2 = registered(std::nullopt);
  EXPECT_EQ(a->sharedLocations(), b->sharedLocations());
  EXPECT_NE(a->sharedLocations(), c->sharedLocations());
  EXPECT_EQ(none1->sharedLocations(), none2->sharedLocations());
  EXPECT_EQ(none1->locations(), std::nullopt);

  // An update that arrives at another's list shares it; the list it left
  // stays with the others that hold it.
  auto b2 = registry->updateRegisteredSubscription(b->id(), body(List{"nyc"}, List{"london", "paris"})).value();
  EXPECT_EQ(b2->sharedLocations(), c->sharedLocations());
  // The shared list must not be changed in place: a still holds it and must keep its locations.
  EXPECT_EQ(*a->locations(), (List{"london", "paris"}));

  // Rows loaded with one text share one list, also with later registrations.
  Registry fresh(db, locations, {{false, {}}});
  ASSERT_TRUE(fresh.loadSubscriptions().has_value());
  auto nyc = fresh.recipients("nyc");
  ASSERT_EQ(nyc.size(), 2u);
  EXPECT_EQ(nyc[0]->sharedLocations(), nyc[1]->sharedLocations());
  auto later = fresh.registerSubscription(body(List{"nyc"})).value();
  EXPECT_EQ(later->sharedLocations(), nyc[0]->sharedLocations());

  // A list whose last registration is gone does not stay behind for good.
  auto only = registered(List{"sf", "tokyo"});
  std::weak_ptr<const LocationList> left = only->sharedLocations();
  ASSERT_TRUE(registry->deleteSubscription(only->id()));
  // The test's own reference would otherwise keep the list alive.
  only.reset();
  std::vector<std::string> names;
  for (const auto& [key, location] : locations) names.push_back(key);
  int made = 0;
  // The registry may keep an unused list for a while, so many others are made to push it out.
  // Ordered pairs of two different names give a distinct list each time, up to 200 of them.
  for (std::size_t i = 0; i < names.size() && made < 200; ++i)
    for (std::size_t j = 0; j < names.size() && made < 200; ++j)
      if (i != j && registry->registerSubscription(body(List{names[i], names[j]}))) ++made;
  // Too few known locations would make too few lists, and the check below would prove nothing.
  ASSERT_GT(made, 128);
  EXPECT_TRUE(left.expired());
}

TEST_F(RegistryTest, InsertFailureIsWrappedAndIndexesNothing) {
  sqlite3* raw = nullptr;
  // A second connection drops the table behind the registry's back, so the next insert has to fail
  // in SQLite.
  ASSERT_EQ(sqlite3_open(dir.file("data.sqlite").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE subscriptions;", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(raw);
  auto reg = registry->registerSubscription(body(List{"london"}));
  ASSERT_FALSE(reg.has_value());
  // rfind from position 0 tests for a prefix; what follows is SQLite's own message.
  EXPECT_EQ(reg.error().message().rfind("unable to insert into subscriptions table: ", 0), 0u) << reg.error().message();
  // The index must not name a registration whose row was never written.
  EXPECT_EQ(indexed("london"), List{});
  EXPECT_FALSE(registry->loadSubscriptions().has_value());
}

// Twelve writers register, update, delete and remove while a reader walks the index. Each writer
// works on registrations of its own and on four that all share, and the table and the index are
// compared once all have ended.
TEST_F(RegistryTest, ConcurrentCallsLeaveTableAndIndexInAgreement) {
  const List keys = {"london", "paris", "nyc", "sf"};
  std::vector<RegistrationId> shared;
  for (int i = 0; i < 4; ++i) shared.push_back(registered(List{keys[i]})->id());

  constexpr int kThreads = 12, kRounds = 8;
  // Threads only count what went wrong; the assertion is made once, after the joins.
  std::atomic<int> failures{0};
  // A fan-out's reads meanwhile: never one registration twice in a list.
  std::atomic<bool> writing{true};
  std::thread reader([&] {
    // The insert into the set fails on a second copy of an id, which would show a reader seeing an
    // update half done.
    auto unique = [](const std::vector<RegistrationPtr>& list) {
      std::set<RegistrationId> ids;
      for (const auto& reg : list)
        if (!ids.insert(reg->id()).second) return false;
      return true;
    };
    while (writing.load()) {
      for (const auto& key : keys) failures += unique(registry->recipients(key)) ? 0 : 1;
      for (const auto& [key, list] : registry->snapshot()) failures += unique(list) ? 0 : 1;
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto check = [&](bool ok) { failures += ok ? 0 : 1; };
      for (int r = 0; r < kRounds; ++r) {
        // The two keys are always neighbours in the list and never equal: thread 1 in round 2
        // moves from sf to london.
        const std::string& k1 = keys[(t + r) % 4];
        const std::string& k2 = keys[(t + r + 1) % 4];
        auto reg = registry->registerSubscription(body(List{k1}));
        check(reg.has_value() && (*reg)->locations() == List{k1});
        if (!reg) continue;
        auto up = registry->updateRegisteredSubscription((*reg)->id(), body(List{k2}, List{k1}));
        check(up.has_value() && (*up)->locations() == List{k2});
        // Rounds 0 and 4 delete the registration and rounds 2 and 6 remove it through the updated
        // object, so four of a thread's eight stay.
        if (r % 4 == 0) check(registry->deleteSubscription((*reg)->id()).has_value());
        if (r % 4 == 2) check(up && registry->removeRegistration(**up).value_or(false));
        // Racing on registrations other threads change and delete too.
        const RegistrationId& other = shared[(t + r) % shared.size()];
        if (t % 3 == 0) {
          auto d = registry->deleteSubscription(other);
          // Another thread may have deleted it first, so notFound is a fair answer, but no other
          // error is.
          check(d.has_value() || d.error().is(ErrorKind::notFound));
        } else {
          auto u = registry->updateRegisteredSubscription(other, body(List{k2}));
          check(u.has_value() || u.error().is(ErrorKind::notFound));
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // Cleared only after the writers are joined, so the reader runs beside them until the end.
  writing = false;
  reader.join();
  EXPECT_EQ(failures.load(), 0);
  // 12 threads times 8 rounds make 96 registrations, of which half remain: 48. None of the four
  // shared ones adds to that, because thread 0 alone tries to delete each of them within its
  // rounds and an update cannot bring one back.
  EXPECT_EQ(rows().size(), std::size_t{kThreads * kRounds / 2});
  EXPECT_EQ(registry->storedCount(), rows().size());
  expectIndexMatchesTable(*registry);
}

}  // namespace
}  // namespace sunup::push
