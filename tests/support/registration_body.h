#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sunup::testing {

// A browser's subscription keys: a fresh P-256 public key and auth secret,
// in unpadded base64url. Empty when the key could not be made.
struct BrowserKeys {
  std::string p256dh;
  std::string auth;
};
BrowserKeys freshKeys();

// A PushSubscription as a browser sends it.
nlohmann::json subscriptionJSON(const BrowserKeys& keys, const std::string& endpoint = "https://push.example.org/x");

// The body of POST /registrations or PATCH /registrations/<id>.
std::string registrationBody(const BrowserKeys& keys, std::optional<std::vector<std::string>> add,
                             std::optional<std::vector<std::string>> remove = std::nullopt);

}  // namespace sunup::testing
