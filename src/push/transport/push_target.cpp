/*
 * Turns a URL into the fields a connection and its pool need, or cuts out just its origin by text
 * search.
 */
#include "push/transport/push_target.h"

namespace sunup::push {

PushTarget pushTargetOf(const URLParts& parts) {
  PushTarget t;
  t.tls = parts.scheme == "https";
  t.host = parts.connectHost();
  t.port = parts.port;
  t.authority = parts.authority();
  t.path = parts.pathAndQuery;
  t.origin = parts.scheme + "://" + t.host + ":" + t.port;
  return t;
}

Result<PushTarget> parsePushTarget(std::string_view url) {
  auto parts = splitURL(url);
  if (!parts) return fail(parts.error());
  return pushTargetOf(*parts);
}

std::string_view originOf(std::string_view url) {
  const auto slashes = url.find("//");
  if (slashes == std::string_view::npos) return url;
  // With no path, query or fragment the search gives npos, and substr keeps the whole text.
  return url.substr(0, url.find_first_of("/?#", slashes + 2));
}

}  // namespace sunup::push
