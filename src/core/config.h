#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sunup {

// The environment variables the service cannot start without, in the order
// a missing-variables error names them.
inline constexpr std::array<std::string_view, 5> kRequiredEnvKeys = {
    "GEMINI_API_KEY", "MET_API_USER_AGENT", "VAPID_SUBJECT", "VAPID_PRIVATE_KEY_BASE64",
    "VAPID_PUBLIC_KEY_BASE64"};

// Everything the service reads from its environment, read once at start.
struct Config {
  std::string geminiAPIKey;        // GEMINI_API_KEY
  std::string metAPIUserAgent;     // MET_API_USER_AGENT
  std::string vapidSubject;        // VAPID_SUBJECT
  std::string vapidPrivateKey;     // VAPID_PRIVATE_KEY_BASE64
  std::string vapidPublicKey;      // VAPID_PUBLIC_KEY_BASE64
  std::string metAPIBaseURL;       // MET_API_BASE_URL; empty: the public endpoint
  std::string geminiBaseURL;       // GOOGLE_GEMINI_BASE_URL; empty: the public endpoint
  std::string httpListenAddress;   // HTTP_LISTEN_ADDRESS; empty: every address
  // PUSH_ALLOW_PRIVATE_ENDPOINTS=1: push endpoints may be plain http and
  // resolve to loopback or private addresses (self-hosted services, tests).
  bool allowPrivatePushEndpoints = false;
};

// A variable's value, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> processEnv(std::string_view name);

// Reads the configuration; an empty value counts as unset. Fails with
// "missing env: A, B" naming every one of kRequiredEnvKeys that is unset.
Result<Config> readConfig(const EnvLookup& env = processEnv);

}  // namespace sunup
