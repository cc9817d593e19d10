/*
 * Decides whether a subscription, alone or inside a request body, is usable, and returns the first
 * failure as text. Nothing is changed or stored.
 */
#include "push/subscription_check.h"

#include "core/log.h"
#include "push/endpoint_policy.h"
#include "push/p256_key.h"
#include "push/webpush_encryption.h"

namespace sunup::push {
namespace {

// RFC 8291: the authentication secret is 16 bytes.
constexpr std::size_t kAuthSecretBytes = 16;

}  // namespace

Result<void> checkPushSubscription(const PushSubscription& sub, bool allowPrivateEndpoints) {
  if (auto r = checkEndpointURL(sub.endpoint, allowPrivateEndpoints); !r) return r;
  auto p256dh = decodeKeyText(sub.p256dh);
  // Text that does not decode and bytes that are no point on the curve give the same message.
  if (!p256dh || !p256::publicKeyFromPoint(*p256dh)) return fail("p256dh is not an uncompressed P-256 public key");
  auto auth = decodeKeyText(sub.auth);
  if (!auth) return fail("auth is not base64");
  if (auth->size() != kAuthSecretBytes) return fail("auth is not a 16-byte secret");
  return {};
}

Result<void> checkSubscriptionUpdate(const SubscriptionUpdate& update, const Catalogue& locations,
                                     bool allowPrivateEndpoints) {
  if (!update.subscription) return fail("subscription is missing");
  if (auto r = checkPushSubscription(*update.subscription, allowPrivateEndpoints); !r) return r;
  // An absent or empty list passes. An empty key, which a null entry is read as, is looked up like
  // any other.
  if (update.locations) {
    for (const auto& key : *update.locations)
      if (!locations.contains(key)) return fail("unknown location " + log::quote(key));
  }
  return {};
}

}  // namespace sunup::push
