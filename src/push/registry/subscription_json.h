#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "push/registry/subscription.h"

namespace sunup::push {

// Reading rules shared by every form below: a key matches a field exactly or,
// when no key does, without regard to ASCII letter case; unknown keys are
// ignored; a missing key or null leaves the field empty; any other JSON type
// where a text or list is expected is an error.

// {"endpoint":"…","keys":{"auth":"…","p256dh":"…"}}, no white space, with <, >
// and & escaped.
std::string pushSubscriptionJSON(const PushSubscription& sub);

// Reads a stored subscription: the whole text must be one JSON value.
Result<PushSubscription> readPushSubscription(std::string_view text);

// The texts of a subscription, pointing into the text they were read from.
struct SubscriptionTexts {
  std::string_view endpoint;
  std::string_view auth;
  std::string_view p256dh;
};

// Reads the plain form of a stored subscription without building a JSON
// tree: only the members "endpoint" and "keys" ("auth", "p256dh"), each at
// most once and in any order, no white space, texts of printable ASCII
// without escapes. Nothing for any other text, which readPushSubscription
// reads; where both read a text, they agree.
std::optional<SubscriptionTexts> readPlainSubscription(std::string_view text);

// Reads a register or update request body: exactly one JSON value (only
// white space after it) in valid UTF-8. A null body or null "subscription" leaves it absent; a null
// list is absent, and a null entry of a list is an empty key.
Result<SubscriptionUpdate> readSubscriptionUpdate(std::string_view body);

// {"id":"…","locations":[…]}, with "locations": null when the list is absent.
// No line end.
std::string registeredSubscriptionJSON(const RegisteredSubscription& reg);

}  // namespace sunup::push
