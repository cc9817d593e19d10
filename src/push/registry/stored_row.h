#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "push/registry/subscription.h"

namespace sunup::push {

// A row's locations text as its list: "" → [""], "a,,b" → ["a","","b"].
std::vector<std::string> splitLocations(std::string_view text);

// A stored subscription text, read: the plain form without a JSON tree, any
// other through the full reader; the keys decoded.
struct StoredSubscription {
  std::optional<PushSubscription> owned;  // only when the full reader ran
  std::string_view plainEndpoint;         // into the stored text otherwise
  SubscriberKeys keys;
  std::string_view endpoint() const { return owned ? std::string_view(owned->endpoint) : plainEndpoint; }
};

// `json` must outlive the result when the plain form was read.
Result<StoredSubscription> readStoredSubscription(std::string_view json);

}  // namespace sunup::push
