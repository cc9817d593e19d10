#pragma once

#include <string_view>

#include "core/base64.h"
#include "core/error.h"
#include "core/locations.h"
#include "push/registry/subscription.h"
#include "push/transport/endpoint_policy.h"

namespace sunup::push {

// The subscription's keys in binary: p256dh must decode to 65 bytes of an
// uncompressed point (whether it lies on the curve is not checked) and auth
// to 16 bytes. The error names the faulty field, never its value.
Result<SubscriberKeys> decodeSubscriberKeys(std::string_view auth, std::string_view p256dh);

// Refuses a subscription nothing could or should ever be pushed to: the
// endpoint must pass the sender's own checkEndpointURL under `endpoints`,
// p256dh be a 65-byte uncompressed
// point on P-256, and auth a 16-byte secret. The error names the faulty field,
// never its value.
Result<void> checkPushSubscription(const PushSubscription& sub, const EndpointPolicy& endpoints);

// Refuses a register or update body before anything is stored: it must carry
// a subscription that passes checkPushSubscription, and every entry of
// "locations" must be a key of the catalogue. "removeLocations" may name any
// key, so a client can drop one the catalogue no longer has.
Result<void> checkSubscriptionUpdate(const SubscriptionUpdate& update, const Catalogue& locations,
                                     const EndpointPolicy& endpoints);

}  // namespace sunup::push
