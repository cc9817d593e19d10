#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace sunup::push {

// A push endpoint taken apart once: the host a check approves, the origin a
// VAPID token names and the host a connection goes to all come from here.
// libcurl's URL parser reads the URL, and only a URL whose text says the
// same as that reading is accepted, so no later reader (a push service, a
// browser, Node's WHATWG URL) can see another host, port or path in it.
struct URLParts {
  std::string scheme;        // "https" or "http"
  std::string host;          // lower case; an IPv6 literal in brackets, in its shortest form
  std::string port;          // decimal: the one written, else the scheme's
  bool defaultPort = true;   // `port` is the scheme's own (443, 80)
  std::string pathAndQuery;  // from "/", query included

  // The host without the brackets of an IPv6 literal: what is resolved and
  // what the peer's certificate must name.
  std::string connectHost() const;
  // The host and, unless it is the scheme's own, ":port": the Host header.
  std::string authority() const;
  // "scheme://authority", the serialised origin: the token's audience.
  std::string audience() const;
};

// Accepts only an absolute http or https URL of visible ASCII, with
//   - no userinfo, no fragment, no %-escape anywhere in the authority;
//   - a host name of letters, digits, "-" and "." in non-empty labels whose
//     last label does not begin with a digit, a dotted-quad IPv4 address in
//     its usual form, or a bracketed IPv6 literal in its shortest form (no
//     zone);
//   - a port, if written, of 1 to 65535 without leading zeros;
//   - a path and query of RFC 3986 characters (not "'"), %-escapes of two hex
//     digits, and no "." or ".." segment;
// and only when libcurl reads the same scheme, host, port and path.
// Fails with "push endpoint …" and the reason; the reason names the host
// but never the path or query, which belong to the subscriber.
Result<URLParts> splitURL(std::string_view url);

}  // namespace sunup::push
