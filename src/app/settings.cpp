#include "app/settings.h"

#include <openssl/crypto.h>

#include <utility>

#include "core/dotenv.h"

namespace sunup {

Result<Settings> loadSettings() {
  loadDotenvFile(".env");
  auto config = readConfig();
  if (!config) return fail(config.error());
  auto vapidKeys = push::parseVapidKeyPair(config->vapidPublicKey, config->vapidPrivateKey);
  if (!vapidKeys) return fail(vapidKeys.error().wrap("invalid VAPID key pair"));
  OPENSSL_cleanse(config->vapidPrivateKey.data(), config->vapidPrivateKey.size());
  config->vapidPrivateKey.clear();
  return Settings{std::move(*config), std::move(*vapidKeys)};
}

}  // namespace sunup
