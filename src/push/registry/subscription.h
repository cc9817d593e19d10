#pragma once

#include <boost/smart_ptr/intrusive_ptr.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A subscription's keys, decoded once: the 16-byte auth secret and the
// 65-byte uncompressed P-256 point.
struct SubscriberKeys {
  std::array<std::uint8_t, 16> auth{};
  std::array<std::uint8_t, 65> p256dh{};
  friend bool operator==(const SubscriberKeys&, const SubscriberKeys&) = default;
};

// A registration's location list; absent when it was made without one.
// Registrations with equal lists share one.
using LocationList = std::optional<std::vector<std::string>>;
using SharedLocations = std::shared_ptr<const LocationList>;

class RegisteredSubscription;
using RegistrationPtr = boost::intrusive_ptr<const RegisteredSubscription>;

// One registration, held in one heap block with its endpoint text: a million
// of them must fit a small host. Never changes once made: an update makes a
// new one, and the index shares each object between the lists of its
// locations.
class RegisteredSubscription {
 public:
  // Where the registry stands with this object; only the registry moves it
  // on, from current to superseded (an update replaced it) or gone (deleted).
  enum class Standing : std::uint8_t { current, superseded, gone };

  // `locations` must not be null.
  static RegistrationPtr make(const RegistrationId& id, std::string_view endpoint, const SubscriberKeys& keys,
                              SharedLocations locations);

  RegisteredSubscription(const RegisteredSubscription&) = delete;
  RegisteredSubscription& operator=(const RegisteredSubscription&) = delete;

  const RegistrationId& id() const { return id_; }
  std::string_view endpoint() const { return {reinterpret_cast<const char*>(this) + sizeof(*this), endpointSize_}; }
  const SubscriberKeys& keys() const { return keys_; }
  const LocationList& locations() const { return *locations_; }
  const SharedLocations& sharedLocations() const { return locations_; }
  Standing standing() const { return standing_.load(std::memory_order_relaxed); }

 private:
  RegisteredSubscription(const RegistrationId& id, std::uint32_t endpointSize, const SubscriberKeys& keys,
                         SharedLocations locations)
      : endpointSize_(endpointSize), id_(id), keys_(keys), locations_(std::move(locations)) {}
  ~RegisteredSubscription() = default;

  friend void intrusive_ptr_add_ref(const RegisteredSubscription* r) noexcept {
    r->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  friend void intrusive_ptr_release(const RegisteredSubscription* r) noexcept;
  friend class Registry;
  void setStanding(Standing s) const { standing_.store(s, std::memory_order_relaxed); }

  mutable std::atomic<std::uint32_t> refs_{0};
  const std::uint32_t endpointSize_;
  // In what was padding, on the line readers touch anyway.
  mutable std::atomic<Standing> standing_{Standing::current};
  const RegistrationId id_;
  const SubscriberKeys keys_;
  const SharedLocations locations_;
  // The endpoint's bytes follow the object.
};

// The body of a register or update request.
struct SubscriptionUpdate {
  std::optional<PushSubscription> subscription;  // absent when missing or null
  std::optional<std::vector<std::string>> locations;
  std::optional<std::vector<std::string>> removeLocations;
};

}  // namespace sunup::push
