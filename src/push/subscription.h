#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sunup::push {

// A browser's push subscription, in the W3C Push API's JSON form.
struct PushSubscription {
  std::string endpoint;
  std::string auth;
  std::string p256dh;
};

// A registration id: the 16 bytes of a version-7 UUID.
using RegistrationId = std::array<std::uint8_t, 16>;

// One registration. Never changes once made: an update makes a new one, and
// the index shares each object between the lists of its locations.
struct RegisteredSubscription {
  RegistrationId id{};
  std::shared_ptr<const PushSubscription> subscription;
  // Absent when a registration was made without a list.
  std::optional<std::vector<std::string>> locations;
};

using RegistrationPtr = std::shared_ptr<const RegisteredSubscription>;

// The body of a register or update request.
struct SubscriptionUpdate {
  std::optional<PushSubscription> subscription;  // absent when missing or null
  std::optional<std::vector<std::string>> locations;
  std::optional<std::vector<std::string>> removeLocations;
};

}  // namespace sunup::push
