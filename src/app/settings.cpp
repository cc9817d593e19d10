/*
 * Builds the service's settings step by step and returns the first error met. The .env file has to
 * be loaded before readConfig, and the later values are all parsed from the config that it
 * returns.
 */
#include "app/settings.h"

#include <openssl/crypto.h>

#include <utility>

#include "core/dotenv.h"
#include "core/log.h"

namespace sunup {

Result<Settings> loadSettings() {
  loadDotenvFile(".env");
  auto config = readConfig();
  if (!config) return fail(config.error());
  auto vapidKeys = push::parseVAPIDKeyPair(config->vapidPublicKey, config->vapidPrivateKey);
  if (!vapidKeys) return fail(vapidKeys.error().wrap("invalid VAPID key pair"));
  // Comes after the parsing, which needs the text. clear() alone would leave the key's bytes in
  // the buffer.
  OPENSSL_cleanse(config->vapidPrivateKey.data(), config->vapidPrivateKey.size());
  config->vapidPrivateKey.clear();
  auto endpoints = push::EndpointPolicy::fromSettings(config->allowPrivatePushEndpoints, config->pushAllowedOrigins);
  if (!endpoints) return fail(endpoints.error());
  auto proxies = http::TrustedProxies::parse(config->trustedProxies);
  if (!proxies) return fail(proxies.error().wrap("invalid TRUSTED_PROXIES " + log::quote(config->trustedProxies)));
  return Settings{std::move(*config), std::move(*vapidKeys), std::move(*endpoints), std::move(*proxies)};
}

}  // namespace sunup
