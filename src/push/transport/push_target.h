#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "push/transport/url_parts.h"

namespace sunup::push {

// Where a message goes, taken apart once per message.
struct PushTarget {
  bool tls = false;
  std::string host;  // as resolved and verified: an IPv6 address without brackets
  std::string port;
  std::string authority;  // the Host header or ":authority"
  std::string path;       // path and query
  std::string origin;     // "scheme://host:port", the key of a connection pool
};

// Fails for anything but an http or https URL whose path and host are
// visible ASCII, so nothing from a browser's endpoint can split a header.
Result<PushTarget> parsePushTarget(const std::string& url);
// The same, from the parts of a URL already split.
Result<PushTarget> pushTargetOf(const UrlParts& parts);

// "scheme://authority" of `url` as written, with no parsing cost: what a
// bound per push service counts by. The whole text when it has no "//".
std::string_view originOf(std::string_view url);

}  // namespace sunup::push
