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

Result<void> checkPushSubscription(const PushSubscription& sub, bool allowPlainHttp) {
  if (auto r = checkEndpointURL(sub.endpoint, allowPlainHttp); !r) return r;
  auto p256dh = decodeKeyText(sub.p256dh);
  if (!p256dh || !p256::publicKeyFromPoint(*p256dh)) return fail("p256dh is not an uncompressed P-256 public key");
  auto auth = decodeKeyText(sub.auth);
  if (!auth) return fail("auth is not base64");
  if (auth->size() != kAuthSecretBytes) return fail("auth is not a 16-byte secret");
  return {};
}

Result<void> checkUpdateSubscription(const State& state, const UpdateSubscription& update) {
  if (!update.Subscription) return fail("subscription is missing");
  if (auto r = checkPushSubscription(*update.Subscription, state.settings.allowPrivatePushEndpoints); !r) return r;
  if (update.Locations) {
    for (const auto& key : *update.Locations)
      if (!state.locations.contains(key)) return fail("unknown location " + log::quote(key));
  }
  return {};
}

}  // namespace sunup::push
