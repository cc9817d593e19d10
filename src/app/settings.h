#pragma once

#include <memory>

#include "core/config.h"
#include "core/error.h"
#include "http/site/client_address.h"
#include "push/crypto/vapid_keys.h"
#include "push/transport/endpoint_policy.h"

namespace sunup {

// What the service mode starts from: the environment's settings, with the
// VAPID key pair already checked.
struct Settings {
  // vapidPrivateKey is wiped and empty: the key lives on in vapidKeys only.
  Config config;
  std::shared_ptr<const push::VAPIDKeyPair> vapidKeys;
  // From PUSH_ALLOW_PRIVATE_ENDPOINTS and PUSH_ALLOWED_ORIGINS.
  push::EndpointPolicy endpoints;
  // From TRUSTED_PROXIES.
  http::TrustedProxies trustedProxies;
};

// Reads the .env file of the working directory (which never overrides a set
// variable), then the environment. Fails as readConfig does, or with
// "invalid VAPID key pair: …": a bad pair would otherwise show only when
// every push fails at 07:00; or "invalid PUSH_ALLOWED_ORIGINS …" or
// "invalid TRUSTED_PROXIES …".
Result<Settings> loadSettings();

}  // namespace sunup
