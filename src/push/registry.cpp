#include "push/registry.h"

#include <set>
#include <string_view>

#include "core/log.h"
#include "core/strings.h"
#include "push/subscription_check.h"
#include "push/subscription_json.h"
#include "push/uuid7.h"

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

// "" → [""], "a,,b" → ["a","","b"]
List split(std::string_view text) {
  List out;
  for (;;) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return out;
    text.remove_prefix(comma + 1);
  }
}

// The keys a registration is indexed under. The empty key names no location,
// so indexing it would only keep a list nothing reads.
std::vector<std::string_view> indexKeys(const RegisteredSubscription& reg) {
  std::vector<std::string_view> keys;
  if (!reg.locations) return keys;
  std::set<std::string_view> seen;
  for (const auto& key : *reg.locations)
    if (!key.empty() && seen.insert(key).second) keys.push_back(key);
  return keys;
}

std::unexpected<Error> notFound(const RegistrationId& id) {
  return fail("no registration with id " + registrationIdText(id), ErrorKind::notFound);
}

}  // namespace

Registry::Registry(std::shared_ptr<storage::Database> db, Catalogue locations, bool allowPrivateEndpoints)
    : db_(std::move(db)), locations_(std::move(locations)), allowPrivateEndpoints_(allowPrivateEndpoints) {}

Result<void> Registry::check(const SubscriptionUpdate& update) const {
  return checkSubscriptionUpdate(update, locations_, allowPrivateEndpoints_);
}

// Caller holds indexMutex_.
void Registry::appendToIndex(const RegistrationPtr& reg) {
  for (auto key : indexKeys(*reg)) {
    auto it = index_.find(key);
    if (it == index_.end()) it = index_.emplace(std::string(key), std::vector<RegistrationPtr>{}).first;
    it->second.push_back(reg);
  }
}

// Leaves registration `id` exactly under the index keys of `reg`, keeping its
// place in lists it stays in; a null `reg` takes it out everywhere.
void Registry::replaceInIndex(const RegistrationId& id, const RegistrationPtr& reg) {
  std::vector<std::string_view> keys;
  if (reg) keys = indexKeys(*reg);
  std::set<std::string_view> missing(keys.begin(), keys.end());
  std::lock_guard lock(indexMutex_);
  for (auto& [key, list] : index_) {
    bool wanted = missing.erase(key) > 0;
    std::size_t kept = 0;
    bool placed = false;
    for (auto& entry : list) {
      if (entry->id != id) {
        list[kept++] = std::move(entry);
      } else if (wanted && !placed) {
        list[kept++] = reg;
        placed = true;
      }
    }
    list.resize(kept);
    if (wanted && !placed) list.push_back(reg);
  }
  for (auto key : missing) index_[std::string(key)].push_back(reg);
}

// Caller holds writeMutex_.
Result<bool> Registry::deleteLocked(const RegistrationId& id) {
  auto deleted = db_->deleteSubscription(registrationIdText(id));
  if (!deleted) return fail(deleted.error());
  if (*deleted == 0) return false;
  --stored_;
  replaceInIndex(id, nullptr);
  return true;
}

// Whether registration `sent.id` is indexed with another endpoint than the one
// `sent` was pushed to. Every indexed object of one id is the same.
bool Registry::endpointMoved(const RegisteredSubscription& sent) const {
  std::lock_guard lock(indexMutex_);
  for (const auto& [key, list] : index_)
    for (const auto& entry : list)
      if (entry->id == sent.id)
        return sent.subscription && entry->subscription->endpoint != sent.subscription->endpoint;
  return false;
}

std::vector<RegistrationPtr> Registry::recipients(std::string_view key) const {
  std::lock_guard lock(indexMutex_);
  auto it = index_.find(key);
  return it == index_.end() ? std::vector<RegistrationPtr>{} : it->second;
}

Registry::Index Registry::snapshot() const {
  std::lock_guard lock(indexMutex_);
  return index_;
}

Result<void> Registry::loadSubscriptions() {
  auto rows = db_->scanSubscriptions();
  if (!rows) return fail(rows.error());
  // Unreadable rows stay in the table, so they count as stored.
  stored_ = rows->size();
  std::vector<RegistrationPtr> loaded;
  loaded.reserve(rows->size());
  for (const auto& row : *rows) {
    auto sub = readPushSubscription(row.subscriptionJson);
    if (!sub) {
      log::warn("invalid web push subscription json encountered", {{"id", row.id}, {"error", sub.error()}});
      continue;
    }
    auto id = parseRegistrationId(row.id);
    if (!id) {
      log::warn("unable to load a subscription", {{"error", Error("invalid registration id " + log::quote(row.id))}});
      continue;
    }
    auto reg = std::make_shared<RegisteredSubscription>();
    reg->id = *id;
    reg->subscription = std::make_shared<const PushSubscription>(std::move(*sub));
    reg->locations = split(row.locations);
    loaded.push_back(std::move(reg));
  }
  std::lock_guard lock(indexMutex_);
  for (const auto& reg : loaded) appendToIndex(reg);
  return {};
}

Result<RegistrationPtr> Registry::registerSubscription(const SubscriptionUpdate& sub) {
  if (auto r = check(sub); !r) return fail(r.error().wrap("invalid registration"));
  std::string json = pushSubscriptionJson(*sub.subscription);

  std::lock_guard write(writeMutex_);
  auto id = newRegistrationId();
  if (!id) return fail(id.error().wrap("unable to generate id for subscription"));
  std::optional<List> locations;
  if (sub.locations) locations = collapseAdjacent(*sub.locations);
  std::string text = locations ? strings::join(*locations, ",") : std::string();
  if (auto r = db_->insertSubscription(registrationIdText(*id), text, json); !r)
    return fail(r.error().wrap("unable to insert into subscriptions table"));
  ++stored_;

  auto reg = std::make_shared<RegisteredSubscription>();
  reg->id = *id;
  reg->subscription = std::make_shared<const PushSubscription>(*sub.subscription);
  reg->locations = std::move(locations);
  {
    std::lock_guard lock(indexMutex_);
    appendToIndex(reg);
  }
  return reg;
}

Result<RegistrationPtr> Registry::updateRegisteredSubscription(const RegistrationId& id,
                                                               const SubscriptionUpdate& update) {
  if (auto r = check(update); !r) return fail(r.error().wrap("invalid registration"));
  std::string json = pushSubscriptionJson(*update.subscription);
  std::string idText = registrationIdText(id);

  std::lock_guard write(writeMutex_);
  auto stored = db_->lookupSubscriptionLocations(idText);
  if (!stored) return fail(stored.error());
  if (!*stored) return notFound(id);

  List list = split(**stored);
  // An empty key names no location; rows written before this rule are
  // cleaned on their next update.
  std::erase_if(list, [](const std::string& key) { return key.empty(); });
  if (update.locations) list.insert(list.end(), update.locations->begin(), update.locations->end());
  if (update.removeLocations) {
    std::set<std::string_view> removed(update.removeLocations->begin(), update.removeLocations->end());
    std::erase_if(list, [&](const std::string& key) { return removed.contains(key); });
  }
  list = collapseAdjacent(list);
  if (auto r = db_->updateSubscription(json, strings::join(list, ","), idText); !r) return fail(r.error());

  auto reg = std::make_shared<RegisteredSubscription>();
  reg->id = id;
  reg->subscription = std::make_shared<const PushSubscription>(*update.subscription);
  reg->locations = std::move(list);
  replaceInIndex(id, reg);
  return reg;
}

Result<void> Registry::deleteSubscription(const RegistrationId& id) {
  std::lock_guard write(writeMutex_);
  auto deleted = deleteLocked(id);
  if (!deleted) return fail(deleted.error());
  if (!*deleted) return notFound(id);
  return {};
}

Result<bool> Registry::removeRegistration(const RegisteredSubscription& sent) {
  std::lock_guard write(writeMutex_);
  if (endpointMoved(sent)) return false;
  return deleteLocked(sent.id);
}

}  // namespace sunup::push
