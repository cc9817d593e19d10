#pragma once

#include "push/push_sender.h"
#include "push/crypto/vapid_keys.h"

namespace sunup::testing {

// Sender options with a fresh VAPID key pair; private endpoints allowed, as
// the loopback push services of the tests are.
inline push::PushSender::Options pushSenderOptions(bool allowPrivateEndpoints = true) {
  auto keys = push::generateVAPIDKeyPair().value();
  push::PushSender::Options o;
  o.subject = "ops@example.org";
  o.vapidKeys = push::parseVAPIDKeyPair(keys.publicKey, keys.privateKey).value();
  o.endpoints.allowPrivate = allowPrivateEndpoints;
  return o;
}

}  // namespace sunup::testing
