#include "push/transport/push_target.h"

#include "push/transport/url_parts.h"

#include <algorithm>
#include <string_view>

namespace sunup::push {
namespace {

bool visibleAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

Result<PushTarget> parsePushTarget(const std::string& url) {
  auto parts = splitUrl(url);
  if (!parts) return fail(parts.error());
  return pushTargetOf(*parts);
}

Result<PushTarget> pushTargetOf(const UrlParts& parts) {
  const auto& [scheme, host, port, explicitPort, path, query, userinfo] = parts;
  if (!scheme || (*scheme != "https" && *scheme != "http")) return fail("unsupported protocol");
  if (!host || host->empty() || !port || !path) return fail("invalid URL");

  PushTarget t;
  t.tls = *scheme == "https";
  t.port = *port;
  t.path = *path;
  if (query) t.path += "?" + *query;
  t.authority = *host;
  if (explicitPort) t.authority += ":" + *explicitPort;
  t.host = host->size() > 2 && host->front() == '[' ? host->substr(1, host->size() - 2) : *host;
  if (!visibleAscii(t.path) || !visibleAscii(t.authority)) return fail("invalid URL");
  t.origin = *scheme + "://" + t.host + ":" + t.port;
  return t;
}

std::string_view originOf(std::string_view url) {
  const auto slashes = url.find("//");
  if (slashes == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", slashes + 2));
}

}  // namespace sunup::push
