/*
 * Decides whether a register or update body is acceptable, without storing or changing anything.
 * The three functions nest: the update check calls the subscription check, which calls the key
 * decoding, and the first failure ends the whole run. The key decoding also stands alone, for
 * callers that need the binary keys.
 */
#include "push/registry/subscription_check.h"

#include <algorithm>

#include "core/log.h"
#include "push/crypto/p256_key.h"
#include "push/crypto/webpush_encryption.h"

namespace sunup::push {

Result<SubscriberKeys> decodeSubscriberKeys(std::string_view authText, std::string_view p256dhText) {
  SubscriberKeys keys;
  auto p256dh = decodeKeyText(p256dhText);
  // The size test must come before the read of byte 0, which an empty result would not have. The
  // 65 bytes are the mark 0x04 and two coordinates of 32 bytes.
  if (!p256dh || p256dh->size() != keys.p256dh.size() || (*p256dh)[0] != 0x04)
    return fail("p256dh is not an uncompressed P-256 public key");
  auto auth = decodeKeyText(authText);
  if (!auth) return fail("auth is not base64");
  if (auth->size() != keys.auth.size()) return fail("auth is not a 16-byte secret");
  std::copy(p256dh->begin(), p256dh->end(), keys.p256dh.begin());
  std::copy(auth->begin(), auth->end(), keys.auth.begin());
  return keys;
}

Result<void> checkPushSubscription(const PushSubscription& sub, const EndpointPolicy& endpoints) {
  if (auto r = checkEndpointURL(sub.endpoint, endpoints); !r) return fail(r.error());
  auto keys = decodeSubscriberKeys(sub.auth, sub.p256dh);
  if (!keys) return fail(keys.error());
  // Decoding looked only at the length and the first byte; a point off the curve is caught here.
  if (!p256::publicKeyFromPoint(keys->p256dh)) return fail("p256dh is not an uncompressed P-256 public key");
  return {};
}

Result<void> checkSubscriptionUpdate(const SubscriptionUpdate& update, const Catalogue& locations,
                                     const EndpointPolicy& endpoints) {
  if (!update.subscription) return fail("subscription is missing");
  if (auto r = checkPushSubscription(*update.subscription, endpoints); !r) return r;
  // An absent list and an empty one both pass.
  if (update.locations) {
    for (const auto& key : *update.locations)
      if (!locations.contains(key)) return fail("unknown location " + log::quote(key));
  }
  return {};
}

}  // namespace sunup::push
