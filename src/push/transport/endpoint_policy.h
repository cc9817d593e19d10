#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "push/transport/url_parts.h"

namespace sunup::push {

// Push endpoints come from browsers, that is from outside input: by default
// the service posts only to the browsers' push services, only over https and
// only to public addresses, so a registration cannot make it reach loopback,
// the local network, link-local metadata services or someone else's server.

// The push service hosts endpoints may name: exact names, "*.suffix" for any
// name below a suffix (not the suffix itself), or any host at all.
class HostAllowlist {
 public:
  // Any host.
  HostAllowlist() = default;
  // FCM, Mozilla, Apple and Windows: the services browsers subscribe with.
  static HostAllowlist browserPushServices();
  // Entries separated by commas or white space: "*" alone for any host, else
  // host names or "*." and a name; "https://" in front is allowed. Fails
  // naming the first entry that is none of these.
  static Result<HostAllowlist> parse(std::string_view text);

  // `host` as URLParts has it (lower case).
  bool allows(std::string_view host) const;
  bool any() const { return any_; }
  // The entries, joined by ",": "*" for any host.
  std::string text() const;

 private:
  bool any_ = true;
  std::vector<std::string> exact_;
  std::vector<std::string> suffixes_;  // with their leading "."
};

struct EndpointPolicy {
  // Plain http, and loopback, private and other non-public addresses
  // (self-hosted push services, tests).
  bool allowPrivate = false;
  HostAllowlist hosts;

  // From the settings: `allowedHosts` as HostAllowlist::parse reads it; when
  // empty, the browsers' push services, or any host at all when
  // `allowPrivate` (tests and the demo post to loopback stand-ins). Fails
  // with "invalid PUSH_ALLOWED_ORIGINS \"…\": …".
  static Result<EndpointPolicy> fromSettings(bool allowPrivate, std::string_view allowedHosts);
};

// The one check of an endpoint, made when a subscription is registered, when
// stored ones are loaded and before each send: splitURL's rules; https (http
// too when `allowPrivate`); a host on the allowlist; unless `allowPrivate`, a
// host that is not a localhost name nor a non-public address literal. Names
// are not looked up here: the transport checks the address it connects to.
// Gives the parts every later step uses.
Result<URLParts> checkEndpointURL(std::string_view endpoint, const EndpointPolicy& policy);

// False for loopback, private, shared (100.64/10), link-local, unspecified,
// multicast, reserved and broadcast addresses, IPv4 and IPv6 alike. IPv6
// forms that carry an IPv4 address (mapped, compatible, NAT64 64:ff9b::/96
// and 64:ff9b:1::/48, 6to4 2002::/16) are judged by that address.
bool isPublicAddress(const sockaddr* address);

}  // namespace sunup::push
