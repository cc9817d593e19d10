#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/locations.h"
#include "core/mutex.h"
#include "push/registry/stored_count.h"
#include "push/registry/subscription.h"
#include "push/transport/endpoint_policy.h"
#include "storage/database.h"

namespace sunup::push {

// The registry of push registrations: one row per registration in the
// subscriptions table and, in memory, the registration under each distinct
// non-empty key of its location list. Safe to use from any thread; a failure
// changes neither the table nor the index.
//
// Without its index (Options::keepIndex false: replicas on a shared store,
// where the table is the only truth) it holds nothing about registrations in
// memory: register, update and delete go to the table alone, with the same
// checks, errors and answers; recipients() and snapshot() are empty and
// removeRegistration() refuses, as those who send read the table.
class Registry {
 public:
  struct Options {
    // The endpoints a register or update may give, and that loaded rows
    // must have to be sent to.
    EndpointPolicy endpoints;
    // Rows the table may hold; a register past it fails. Without the index
    // other processes write the table too: see StoredCount for how far past
    // it their rows may take it.
    std::size_t maxStored = 10'000'000;
    // Whether this process is the table's only writer and sends from an
    // index in memory.
    bool keepIndex = true;
    // Without the index: how long the store's row count is trusted before
    // it is read again.
    std::chrono::milliseconds countRefresh = std::chrono::seconds(5);
  };

  // `locations`: the keys a register or update may name.
  Registry(std::shared_ptr<storage::Database> db, Catalogue locations, Options options);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The catalogue the registry was made with; never changes.
  const Catalogue& locations() const { return locations_; }

  // Refuses a register or update body before anything is stored, as
  // checkSubscriptionUpdate does with this registry's catalogue.
  Result<void> check(const SubscriptionUpdate& update) const;

  // Fills the index from the table, a row at a time; called once at start-up.
  // Without the index it reads the table's count alone.
  // A row whose JSON, keys or id cannot be read, or whose endpoint the policy
  // refuses, is left out of the index with a warning and stays in the table:
  // it is never sent to, but an update can still give it another endpoint.
  // Fails only when the table cannot be scanned.
  Result<void> loadSubscriptions() EXCLUDES(writeMutex_, indexMutex_);

  // Stores and indexes a new registration for `sub` (its "removeLocations" is
  // ignored). Adjacent repeats of the location list collapse; an absent list
  // stays absent. Input check() refuses is an error, as are "unable to
  // generate id for subscription: …" and "unable to insert into subscriptions
  // table: …", and ErrorKind::limitReached when the table holds maxStored
  // rows already.
  Result<RegistrationPtr> registerSubscription(const SubscriptionUpdate& sub) EXCLUDES(writeMutex_, indexMutex_);

  // Replaces the subscription of registration `id`, appends "locations" to its
  // stored list, drops every entry named in "removeLocations" and collapses
  // adjacent repeats. The new registration object replaces the old one
  // everywhere in the index. Errors: refused input, ErrorKind::notFound when
  // no row has the id, or the statement's failure.
  Result<RegistrationPtr> updateRegisteredSubscription(const RegistrationId& id, const SubscriptionUpdate& update)
      EXCLUDES(writeMutex_, indexMutex_);

  // Deletes the row and takes the registration out of the index. Errors:
  // ErrorKind::notFound when no row has the id, or the statement's failure.
  Result<void> deleteSubscription(const RegistrationId& id) EXCLUDES(writeMutex_, indexMutex_);

  // For a push service that answered 404 or 410 to a message sent to `sent`,
  // a registration this registry handed out: deletes the registration as
  // deleteSubscription does, unless it has since been given another endpoint.
  // True when it was removed; false when it was already gone or has moved on.
  // Costs its row's deletion and, amortised, constant time in memory. Only
  // with the index: replicas delete through storage::Coordination, which
  // checks the endpoint and deletes in one statement.
  Result<bool> removeRegistration(const RegisteredSubscription& sent) EXCLUDES(writeMutex_, indexMutex_);

  // A copy of the list indexed under `key`, in registration order; empty for
  // a key nobody named, and always without the index.
  std::vector<RegistrationPtr> recipients(std::string_view key) const EXCLUDES(indexMutex_);
  // The rows of the table: every registration, also those the index lacks
  // (no locations, unreadable); see StoredCount. Never waits on the database.
  std::size_t storedCount() const { return stored_.value(); }
  // The same, the store's count read first when it is due (without the
  // index); for the operator's gauge.
  Result<std::size_t> countStored() const;
  // Whether a register would fail for the cap, as far as a read without the
  // lock can tell.
  bool full() const { return storedCount() >= options_.maxStored; }
  // Every list of the index, copied; empty without the index.
  std::map<std::string, std::vector<RegistrationPtr>, std::less<>> snapshot() const EXCLUDES(indexMutex_);

 private:
  using Index = std::map<std::string, std::vector<RegistrationPtr>, std::less<>>;

  // Orders shared lists by their contents.
  struct ByList {
    using is_transparent = void;
    bool operator()(const SharedLocations& a, const SharedLocations& b) const { return *a < *b; }
    bool operator()(const SharedLocations& a, const LocationList& b) const { return *a < b; }
    bool operator()(const LocationList& a, const SharedLocations& b) const { return a < *b; }
  };

  // check(), then the keys in binary.
  Result<SubscriberKeys> checkedKeys(const SubscriptionUpdate& update) const;
  // The one shared copy of `list`.
  SharedLocations intern(LocationList list) REQUIRES(writeMutex_);
  void appendToIndex(const RegistrationPtr& reg) REQUIRES(indexMutex_);
  void replaceInIndex(const RegistrationId& id, const RegistrationPtr& reg) REQUIRES(writeMutex_) EXCLUDES(indexMutex_);
  void dropGone() REQUIRES(indexMutex_);
  Result<bool> deleteLocked(const RegistrationId& id) REQUIRES(writeMutex_) EXCLUDES(indexMutex_);
  Result<bool> endpointMoved(const RegisteredSubscription& sent) const;

  const std::shared_ptr<storage::Database> db_;
  const Catalogue locations_;
  const Options options_;

  // Lock order: writeMutex_ before indexMutex_, never the other way round.
  // writeMutex_ serialises the writes, so that each one's row change and index
  // change happen together; indexMutex_ is held only for in-memory steps on
  // index_, so readers never wait on the database.
  Mutex writeMutex_ ACQUIRED_BEFORE(indexMutex_);
  mutable Mutex indexMutex_;
  Index index_ GUARDED_BY(indexMutex_);
  // Entries in index_, and those of them whose registration is gone: removals
  // leave their entries for readers to skip until a sweep drops them all.
  std::size_t entries_ GUARDED_BY(indexMutex_) = 0;
  std::size_t goneEntries_ GUARDED_BY(indexMutex_) = 0;
  // Every list a registration holds, and lately dropped ones until the next
  // sweep.
  std::set<SharedLocations, ByList> lists_ GUARDED_BY(writeMutex_);
  std::size_t sweepAt_ GUARDED_BY(writeMutex_) = 0;
  // Changed by the writes, read without a lock; its reads of the store
  // refresh a cache, which a const reader may do.
  mutable StoredCount stored_;
};

// One stored row as a registration of its own (its location list not shared
// with any other), read as loadSubscriptions reads rows; for those who send
// from the table without a registry in memory. The endpoint is not checked
// against any policy here.
Result<RegistrationPtr> readStoredRegistration(const storage::SubscriptionRowView& row);

}  // namespace sunup::push
