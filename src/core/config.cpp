#include "core/config.h"

#include <cstdlib>

namespace sunup {

std::optional<std::string> processEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<Config> readConfig(const EnvLookup& env) {
  auto read = [&](std::string_view name) {
    auto value = env(name);
    return value ? std::move(*value) : std::string();
  };
  std::string missing;
  for (std::string_view key : kRequiredEnvKeys) {
    if (!read(key).empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += key;
  }
  if (!missing.empty()) return fail("missing env: " + missing);

  Config c;
  c.geminiAPIKey = read("GEMINI_API_KEY");
  c.metAPIUserAgent = read("MET_API_USER_AGENT");
  c.vapidSubject = read("VAPID_SUBJECT");
  c.vapidPrivateKey = read("VAPID_PRIVATE_KEY_BASE64");
  c.vapidPublicKey = read("VAPID_PUBLIC_KEY_BASE64");
  c.metAPIBaseURL = read("MET_API_BASE_URL");
  c.geminiBaseURL = read("GOOGLE_GEMINI_BASE_URL");
  c.httpListenAddress = read("HTTP_LISTEN_ADDRESS");
  c.allowPrivatePushEndpoints = read("PUSH_ALLOW_PRIVATE_ENDPOINTS") == "1";
  return c;
}

}  // namespace sunup
