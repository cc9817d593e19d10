#pragma once

#include <sys/socket.h>

#include <string_view>

#include "core/error.h"
#include "push/transport/url_parts.h"

namespace sunup::push {

// Push endpoints come from browsers, that is from outside input: unless
// private endpoints are allowed, the service posts only to https URLs and
// only to public addresses, so a registration cannot make it reach
// loopback, the local network or link-local metadata services.

// The one check of an endpoint URL, made when a subscription is registered
// and again before each send: an absolute https URL (http too when
// `allowPrivate`) of visible ASCII only, with a host and without userinfo;
// unless `allowPrivate`, a host that is not a localhost name and, when it is
// an address literal in any numeric form, a public address. Names are not
// looked up here: the transport checks the address it connects to.
Result<void> checkEndpointURL(std::string_view endpoint, bool allowPrivate);
// The same, with `parts` what splitUrl made of `endpoint`, so that a send
// splits its URL once.
Result<void> checkEndpointURL(std::string_view endpoint, const Result<UrlParts>& parts, bool allowPrivate);

// False for loopback, private, shared (100.64/10), link-local, unspecified,
// multicast, reserved and broadcast addresses, IPv4 and IPv6 alike
// (IPv4-mapped IPv6 addresses are judged as their IPv4 address).
bool isPublicAddress(const sockaddr* address);

}  // namespace sunup::push
