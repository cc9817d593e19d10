#pragma once

#include "core/error.h"
#include "core/state.h"
#include "push/subscription.h"

namespace sunup::push {

// The registry of push registrations: one row per registration in the
// subscriptions table and, in `state.subscriptions`, the registration under
// each distinct non-empty key of its location list. Every function is safe to
// call from any thread; writes are serialised by `state.registryMutex`, the
// index is touched only under `state.subscriptionsMutex` and only after the
// table was written, and a failure changes neither.

// Fills the index from the table; called once at start-up. A row whose JSON or
// id cannot be read is skipped with a warning and stays in the table. Fails
// only when the table cannot be scanned.
Result<void> loadSubscriptions(State& state);

// Stores and indexes a new registration for `sub` (its "removeLocations" is
// ignored). Adjacent repeats of the location list collapse; an absent list
// stays absent. Input that checkUpdateSubscription refuses is an error, as are
// "unable to generate id for subscription: …" and "unable to insert into
// subscriptions table: …".
Result<RegistrationPtr> registerSubscription(State& state, const UpdateSubscription& sub);

// Replaces the subscription of registration `id`, appends "locations" to its
// stored list, drops every entry named in "removeLocations" and collapses
// adjacent repeats. The new registration object replaces the old one
// everywhere in the index. Errors: refused input, ErrorKind::notFound when no
// row has the id, or the statement's failure.
Result<RegistrationPtr> updateRegisteredSubscription(State& state, const RegistrationId& id,
                                                     const UpdateSubscription& update);

// Deletes the row and takes the registration out of the index. Errors:
// ErrorKind::notFound when no row has the id, or the statement's failure.
Result<void> deleteSubscription(State& state, const RegistrationId& regID);

// For a push service that answered 404 or 410 to a message sent to `sent`:
// deletes the registration as deleteSubscription does, unless it has since
// been given another endpoint. True when it was removed; false when it was
// already gone or has moved on.
Result<bool> removeRegistration(State& state, const RegisteredSubscription& sent);

}  // namespace sunup::push
