#include "push/registry/registry.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>

#include "core/log.h"
#include "core/strings.h"
#include "push/registry/stored_row.h"
#include "push/registry/subscription_check.h"
#include "push/registry/subscription_json.h"
#include "push/registry/uuid7.h"

namespace sunup::push {
namespace {

using List = std::vector<std::string>;

// ["a","a","b","a"] → ["a","b","a"]
List collapseAdjacent(const List& list) {
  List out;
  for (const auto& key : list)
    if (out.empty() || out.back() != key) out.push_back(key);
  return out;
}

// The keys a registration is indexed under. The empty key names no location,
// so indexing it would only keep a list nothing reads.
std::vector<std::string_view> indexKeys(const LocationList& locations) {
  std::vector<std::string_view> keys;
  if (!locations) return keys;
  std::set<std::string_view> seen;
  for (const auto& key : *locations)
    if (!key.empty() && seen.insert(key).second) keys.push_back(key);
  return keys;
}

using Standing = RegisteredSubscription::Standing;

bool isGone(const RegistrationPtr& reg) { return reg->standing() == Standing::gone; }

std::vector<RegistrationPtr> withoutGone(const std::vector<RegistrationPtr>& list) {
  std::vector<RegistrationPtr> out;
  out.reserve(list.size());
  std::copy_if(list.begin(), list.end(), std::back_inserter(out), [](const auto& reg) { return !isGone(reg); });
  return out;
}

std::unexpected<Error> notFound(const RegistrationId& id) {
  return fail("no registration with id " + registrationIdText(id), ErrorKind::notFound);
}

// The only writer never reads the store's count again.
std::optional<StoredCount::Clock::duration> storeCountRefresh(const Registry::Options& options) {
  if (options.keepIndex) return std::nullopt;
  return options.countRefresh;
}

}  // namespace

Registry::Registry(std::shared_ptr<storage::Database> db, Catalogue locations, Options options)
    : db_(std::move(db)),
      locations_(std::move(locations)),
      options_(std::move(options)),
      stored_(db_, storeCountRefresh(options_)) {}

Result<void> Registry::check(const SubscriptionUpdate& update) const {
  return checkSubscriptionUpdate(update, locations_, options_.endpoints);
}

Result<SubscriberKeys> Registry::checkedKeys(const SubscriptionUpdate& update) const {
  if (auto r = check(update); !r) return fail(r.error().wrap("invalid registration"));
  return decodeSubscriberKeys(update.subscription->auth, update.subscription->p256dh);
}

SharedLocations Registry::intern(LocationList list) {
  if (auto it = lists_.find(list); it != lists_.end()) return *it;
  // Lists no registration holds any more go before the set doubles.
  if (lists_.size() >= sweepAt_) {
    std::erase_if(lists_, [](const SharedLocations& l) { return l.use_count() == 1; });
    sweepAt_ = std::max<std::size_t>(64, 2 * lists_.size());
  }
  return *lists_.insert(std::make_shared<const LocationList>(std::move(list))).first;
}

void Registry::appendToIndex(const RegistrationPtr& reg) {
  for (auto key : indexKeys(reg->locations())) {
    auto it = index_.find(key);
    if (it == index_.end()) it = index_.emplace(std::string(key), std::vector<RegistrationPtr>{}).first;
    it->second.push_back(reg);
    ++entries_;
  }
}

// Leaves registration `id` exactly under the index keys of `reg`, keeping its
// place in lists it stays in; a null `reg` takes it out everywhere. The
// object it replaces is marked superseded, or gone for a null `reg`. Drops
// every gone entry on the way.
void Registry::replaceInIndex(const RegistrationId& id, const RegistrationPtr& reg) {
  std::vector<std::string_view> keys;
  if (reg) keys = indexKeys(reg->locations());
  std::set<std::string_view> missing(keys.begin(), keys.end());
  MutexLock lock(indexMutex_);
  entries_ = 0;
  for (auto& [key, list] : index_) {
    bool wanted = missing.erase(key) > 0;
    std::size_t kept = 0;
    bool placed = false;
    for (auto& entry : list) {
      if (isGone(entry)) continue;
      if (entry->id() != id) {
        list[kept++] = std::move(entry);
        continue;
      }
      entry->setStanding(reg ? Standing::superseded : Standing::gone);
      if (wanted && !placed) {
        list[kept++] = reg;
        placed = true;
      }
    }
    list.resize(kept);
    if (wanted && !placed) list.push_back(reg);
    entries_ += list.size();
  }
  for (auto key : missing) index_[std::string(key)].push_back(reg);
  entries_ += missing.size();
  goneEntries_ = 0;
}

void Registry::dropGone() {
  entries_ = 0;
  for (auto& [key, list] : index_) {
    std::erase_if(list, isGone);
    entries_ += list.size();
  }
  goneEntries_ = 0;
}

Result<bool> Registry::deleteLocked(const RegistrationId& id) {
  auto deleted = db_->deleteSubscription(registrationIdText(id));
  if (!deleted) return fail(deleted.error());
  if (*deleted == 0) return false;
  stored_.release();
  if (options_.keepIndex) replaceInIndex(id, nullptr);
  return true;
}

// Whether the row of `sent.id` holds another endpoint than the one `sent` was
// pushed to. A row that cannot be read has not moved: its endpoint is unknown.
Result<bool> Registry::endpointMoved(const RegisteredSubscription& sent) const {
  auto json = db_->lookupSubscriptionJSON(registrationIdText(sent.id()));
  if (!json) return fail(json.error());
  if (!*json) return false;
  auto stored = readStoredSubscription(**json);
  return stored && stored->endpoint() != sent.endpoint();
}

std::vector<RegistrationPtr> Registry::recipients(std::string_view key) const {
  MutexLock lock(indexMutex_);
  auto it = index_.find(key);
  if (it == index_.end()) return {};
  return goneEntries_ == 0 ? it->second : withoutGone(it->second);
}

Registry::Index Registry::snapshot() const {
  MutexLock lock(indexMutex_);
  if (goneEntries_ == 0) return index_;
  Index out;
  for (const auto& [key, list] : index_) out.emplace(key, withoutGone(list));
  return out;
}

Result<std::size_t> Registry::countStored() const {
  if (auto r = stored_.read(); !r) return fail(r.error());
  return stored_.value();
}

Result<void> Registry::loadSubscriptions() {
  if (!options_.keepIndex) return stored_.read();
  MutexLock write(writeMutex_);
  // Most rows share a few location texts: each is split, interned and looked
  // up in the index once.
  struct Placement {
    SharedLocations locations;
    std::vector<std::vector<RegistrationPtr>*> lists;
  };
  std::map<std::string, Placement, std::less<>> byText;
  Index loaded;
  std::size_t rows = 0;
  auto scanned = db_->forEachSubscription([&](const storage::SubscriptionRowView& row) {
    // Called back within this function, under its lock.
    writeMutex_.assertHeld();
    // Unreadable rows stay in the table, so they count as stored.
    ++rows;
    auto sub = readStoredSubscription(row.subscriptionJSON);
    if (!sub) {
      log::warn("invalid web push subscription json encountered", {{"id", row.id}, {"error", sub.error()}});
      return;
    }
    auto id = parseRegistrationId(row.id);
    if (!id) {
      log::warn("unable to load a subscription", {{"error", Error("invalid registration id " + log::quote(row.id))}});
      return;
    }
    // Kept, so that an operator who narrows the policy loses nothing.
    if (auto allowed = checkEndpointURL(sub->endpoint(), options_.endpoints); !allowed) {
      log::warn("push endpoint refused, registration kept but not sent to",
                {{"id", row.id}, {"error", allowed.error()}});
      return;
    }
    auto placed = byText.find(row.locations);
    if (placed == byText.end()) {
      Placement p{intern(splitLocations(row.locations)), {}};
      for (auto key : indexKeys(*p.locations)) p.lists.push_back(&loaded[std::string(key)]);
      placed = byText.emplace(std::string(row.locations), std::move(p)).first;
    }
    auto reg = RegisteredSubscription::make(*id, sub->endpoint(), sub->keys, placed->second.locations);
    for (auto* list : placed->second.lists) list->push_back(reg);
  });
  if (!scanned) return fail(scanned.error());
  stored_.set(rows);
  MutexLock lock(indexMutex_);
  for (auto& [key, list] : loaded) {
    entries_ += list.size();
    auto& into = index_[key];
    if (into.empty()) {
      into = std::move(list);
    } else {
      into.insert(into.end(), list.begin(), list.end());
    }
  }
  return {};
}

Result<RegistrationPtr> Registry::registerSubscription(const SubscriptionUpdate& sub) {
  auto keys = checkedKeys(sub);
  if (!keys) return fail(keys.error());
  std::string json = pushSubscriptionJSON(*sub.subscription);

  // A place under the limit is taken before the row goes in, and given
  // back when it does not.
  if (auto r = stored_.reserve(options_.maxStored); !r) return fail(r.error());
  auto id = newRegistrationId();
  if (!id) {
    stored_.release();
    return fail(id.error().wrap("unable to generate id for subscription"));
  }
  LocationList locations;
  if (sub.locations) locations = collapseAdjacent(*sub.locations);
  std::string text = locations ? strings::join(*locations, ",") : std::string();
  // The row goes in outside the write lock: no other write can name an id
  // nobody has been told yet, and concurrent registrations can then share
  // the store's commits.
  if (auto r = db_->insertSubscription({registrationIdText(*id), text, json}); !r) {
    stored_.release();
    return fail(r.error().wrap("unable to insert into subscriptions table"));
  }
  if (!options_.keepIndex)
    return RegisteredSubscription::make(*id, sub.subscription->endpoint, *keys,
                                        std::make_shared<const LocationList>(std::move(locations)));

  MutexLock write(writeMutex_);

  auto reg = RegisteredSubscription::make(*id, sub.subscription->endpoint, *keys, intern(std::move(locations)));
  {
    MutexLock lock(indexMutex_);
    appendToIndex(reg);
  }
  return reg;
}

Result<RegistrationPtr> Registry::updateRegisteredSubscription(const RegistrationId& id,
                                                               const SubscriptionUpdate& update) {
  auto keys = checkedKeys(update);
  if (!keys) return fail(keys.error());
  std::string json = pushSubscriptionJSON(*update.subscription);
  std::string idText = registrationIdText(id);

  MutexLock write(writeMutex_);
  auto stored = db_->lookupSubscriptionLocations(idText);
  if (!stored) return fail(stored.error());
  if (!*stored) return notFound(id);

  List list = splitLocations(**stored);
  // An empty key names no location; rows written before this rule are
  // cleaned on their next update.
  std::erase_if(list, [](const std::string& key) { return key.empty(); });
  if (update.locations) list.insert(list.end(), update.locations->begin(), update.locations->end());
  if (update.removeLocations) {
    std::set<std::string_view> removed(update.removeLocations->begin(), update.removeLocations->end());
    std::erase_if(list, [&](const std::string& key) { return removed.contains(key); });
  }
  list = collapseAdjacent(list);
  if (auto r = db_->updateSubscription({idText, strings::join(list, ","), json}); !r) return fail(r.error());
  if (!options_.keepIndex)
    return RegisteredSubscription::make(id, update.subscription->endpoint, *keys,
                                        std::make_shared<const LocationList>(std::move(list)));

  auto reg = RegisteredSubscription::make(id, update.subscription->endpoint, *keys, intern(std::move(list)));
  replaceInIndex(id, reg);
  return reg;
}

Result<void> Registry::deleteSubscription(const RegistrationId& id) {
  MutexLock write(writeMutex_);
  auto deleted = deleteLocked(id);
  if (!deleted) return fail(deleted.error());
  if (!*deleted) return notFound(id);
  return {};
}

Result<bool> Registry::removeRegistration(const RegisteredSubscription& sent) {
  if (!options_.keepIndex) return fail("unable to remove a registration: this registry keeps no index");
  MutexLock write(writeMutex_);
  if (sent.standing() == Standing::gone) return false;
  std::size_t keys = indexKeys(sent.locations()).size();
  // Updates mark only the objects they find in the index as superseded, so
  // an unindexed one may have moved on unmarked: both ask the row.
  if (sent.standing() == Standing::superseded || keys == 0) {
    auto moved = endpointMoved(sent);
    if (!moved) return fail(moved.error());
    if (*moved) return false;
    return deleteLocked(sent.id());
  }
  auto deleted = db_->deleteSubscription(registrationIdText(sent.id()));
  if (!deleted) return fail(deleted.error());
  if (*deleted == 0) return false;
  stored_.release();
  MutexLock lock(indexMutex_);
  sent.setStanding(Standing::gone);
  goneEntries_ += keys;
  // One sweep per eighth gone: each removal pays a constant share of it.
  if (goneEntries_ * 8 > entries_) dropGone();
  return true;
}

Result<RegistrationPtr> readStoredRegistration(const storage::SubscriptionRowView& row) {
  auto sub = readStoredSubscription(row.subscriptionJSON);
  if (!sub) return fail(sub.error().wrap("invalid web push subscription json"));
  auto id = parseRegistrationId(row.id);
  if (!id) return fail("invalid registration id " + log::quote(row.id));
  return RegisteredSubscription::make(*id, sub->endpoint(), sub->keys,
                                      std::make_shared<const LocationList>(splitLocations(row.locations)));
}

}  // namespace sunup::push
