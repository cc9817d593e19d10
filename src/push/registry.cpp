#include "push/registry.h"

#include <set>
#include <string_view>

#include "core/log.h"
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

std::string join(const List& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += list[i];
  }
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
  if (!reg.Locations) return keys;
  std::set<std::string_view> seen;
  for (const auto& key : *reg.Locations)
    if (!key.empty() && seen.insert(key).second) keys.push_back(key);
  return keys;
}

// Caller holds subscriptionsMutex.
void appendToIndex(State& state, const RegistrationPtr& reg) {
  for (auto key : indexKeys(*reg)) {
    auto it = state.subscriptions.find(key);
    if (it == state.subscriptions.end())
      it = state.subscriptions.emplace(std::string(key), std::vector<RegistrationPtr>{}).first;
    it->second.push_back(reg);
  }
}

// Leaves registration `id` exactly under the index keys of `reg`, keeping its
// place in lists it stays in; a null `reg` takes it out everywhere.
void replaceInIndex(State& state, const RegistrationId& id, const RegistrationPtr& reg) {
  std::vector<std::string_view> keys;
  if (reg) keys = indexKeys(*reg);
  std::set<std::string_view> missing(keys.begin(), keys.end());
  std::lock_guard lock(state.subscriptionsMutex);
  for (auto& [key, list] : state.subscriptions) {
    bool wanted = missing.erase(key) > 0;
    std::size_t kept = 0;
    bool placed = false;
    for (auto& entry : list) {
      if (entry->ID != id) {
        list[kept++] = std::move(entry);
      } else if (wanted && !placed) {
        list[kept++] = reg;
        placed = true;
      }
    }
    list.resize(kept);
    if (wanted && !placed) list.push_back(reg);
  }
  for (auto key : missing) state.subscriptions[std::string(key)].push_back(reg);
}

std::unexpected<Error> notFound(const RegistrationId& id) {
  return fail("no registration with id " + registrationIdText(id), ErrorKind::notFound);
}

Result<void> checkInput(const State& state, const UpdateSubscription& input) {
  if (auto r = checkUpdateSubscription(state, input); !r) return fail(r.error().wrap("invalid registration"));
  return {};
}

// Caller holds registryMutex.
Result<bool> deleteLocked(State& state, const RegistrationId& id) {
  auto deleted = state.db->deleteSubscription(registrationIdText(id));
  if (!deleted) return fail(deleted.error());
  if (*deleted == 0) return false;
  replaceInIndex(state, id, nullptr);
  return true;
}

// Whether registration `sent.ID` is indexed with another endpoint than the one
// `sent` was pushed to. Every indexed object of one id is the same.
bool endpointMoved(State& state, const RegisteredSubscription& sent) {
  std::lock_guard lock(state.subscriptionsMutex);
  for (const auto& [key, list] : state.subscriptions)
    for (const auto& entry : list)
      if (entry->ID == sent.ID)
        return sent.Subscription && entry->Subscription->endpoint != sent.Subscription->endpoint;
  return false;
}

}  // namespace

Result<void> loadSubscriptions(State& state) {
  auto rows = state.db->scanSubscriptions();
  if (!rows) return fail(rows.error());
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
    reg->ID = *id;
    reg->Subscription = std::make_shared<const PushSubscription>(std::move(*sub));
    reg->Locations = split(row.locations);
    loaded.push_back(std::move(reg));
  }
  std::lock_guard lock(state.subscriptionsMutex);
  for (const auto& reg : loaded) appendToIndex(state, reg);
  return {};
}

Result<RegistrationPtr> registerSubscription(State& state, const UpdateSubscription& sub) {
  if (auto r = checkInput(state, sub); !r) return fail(r.error());
  std::string json = pushSubscriptionJson(*sub.Subscription);

  std::lock_guard write(state.registryMutex);
  auto id = newRegistrationId();
  if (!id) return fail(id.error().wrap("unable to generate id for subscription"));
  std::optional<List> locations;
  if (sub.Locations) locations = collapseAdjacent(*sub.Locations);
  std::string text = locations ? join(*locations) : std::string();
  if (auto r = state.db->insertSubscription(registrationIdText(*id), text, json); !r)
    return fail(r.error().wrap("unable to insert into subscriptions table"));

  auto reg = std::make_shared<RegisteredSubscription>();
  reg->ID = *id;
  reg->Subscription = std::make_shared<const PushSubscription>(*sub.Subscription);
  reg->Locations = std::move(locations);
  {
    std::lock_guard lock(state.subscriptionsMutex);
    appendToIndex(state, reg);
  }
  return reg;
}

Result<RegistrationPtr> updateRegisteredSubscription(State& state, const RegistrationId& id,
                                                     const UpdateSubscription& update) {
  if (auto r = checkInput(state, update); !r) return fail(r.error());
  std::string json = pushSubscriptionJson(*update.Subscription);
  std::string idText = registrationIdText(id);

  std::lock_guard write(state.registryMutex);
  auto stored = state.db->lookupSubscriptionLocations(idText);
  if (!stored) return fail(stored.error());
  if (!*stored) return notFound(id);

  List list = split(**stored);
  // An empty key names no location; rows written before this rule are
  // cleaned on their next update.
  std::erase_if(list, [](const std::string& key) { return key.empty(); });
  if (update.Locations) list.insert(list.end(), update.Locations->begin(), update.Locations->end());
  if (update.RemoveLocations) {
    std::set<std::string_view> removed(update.RemoveLocations->begin(), update.RemoveLocations->end());
    std::erase_if(list, [&](const std::string& key) { return removed.contains(key); });
  }
  list = collapseAdjacent(list);
  if (auto r = state.db->updateSubscription(json, join(list), idText); !r) return fail(r.error());

  auto reg = std::make_shared<RegisteredSubscription>();
  reg->ID = id;
  reg->Subscription = std::make_shared<const PushSubscription>(*update.Subscription);
  reg->Locations = std::move(list);
  replaceInIndex(state, id, reg);
  return reg;
}

Result<void> deleteSubscription(State& state, const RegistrationId& regID) {
  std::lock_guard write(state.registryMutex);
  auto deleted = deleteLocked(state, regID);
  if (!deleted) return fail(deleted.error());
  if (!*deleted) return notFound(regID);
  return {};
}

Result<bool> removeRegistration(State& state, const RegisteredSubscription& sent) {
  std::lock_guard write(state.registryMutex);
  if (endpointMoved(state, sent)) return false;
  return deleteLocked(state, sent.ID);
}

}  // namespace sunup::push
