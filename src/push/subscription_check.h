#pragma once

#include <string_view>

#include "core/base64.h"
#include "core/error.h"
#include "core/state.h"
#include "push/subscription.h"

namespace sunup::push {

// Refuses a subscription nothing could ever be pushed to: the endpoint must
// pass the sender's own checkEndpointURL (`allowPlainHttp` being its
// `allowPrivate`), p256dh be a 65-byte uncompressed point on P-256, and auth
// a 16-byte secret.
Result<void> checkPushSubscription(const PushSubscription& sub, bool allowPlainHttp);

// Refuses a register or update body before anything is stored: it must carry
// a subscription that passes checkPushSubscription, and every entry of
// "locations" must be a key of the catalogue. "removeLocations" may name any
// key, so a client can drop one the catalogue no longer has.
Result<void> checkUpdateSubscription(const State& state, const UpdateSubscription& update);

}  // namespace sunup::push
