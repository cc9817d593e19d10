#pragma once

#include <string>

#include "core/error.h"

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

}  // namespace sunup::push
