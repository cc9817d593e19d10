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

// The target of a URL that splitURL took apart.
PushTarget pushTargetOf(const URLParts& parts);
// splitURL, then pushTargetOf: for a caller that has not split the URL.
Result<PushTarget> parsePushTarget(std::string_view url);

// "scheme://authority" of `url` as written, with no parsing cost: what a
// bound per push service counts by. The whole text when it has no "//".
std::string_view originOf(std::string_view url);

}  // namespace sunup::push
