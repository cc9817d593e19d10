/*
 * Splits a URL into the parts a connection and its request need, using libcurl's URL parser. The
 * parts are read first, then checked and assembled; a failure at any step returns an error and no
 * partial target.
 */
#include "push/push_target.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string_view>

namespace sunup::push {
namespace {

// Rejects spaces, control characters such as CR and LF, DEL and non-ASCII bytes.
bool visibleAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

Result<PushTarget> parsePushTarget(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return fail("cannot parse the URL");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  auto path = part(CURLUPART_PATH, 0);
  if (!scheme || (*scheme != "https" && *scheme != "http")) return fail("unsupported protocol");
  if (!host || host->empty() || !port || !path) return fail("invalid URL");

  PushTarget t;
  t.tls = *scheme == "https";
  t.port = *port;
  t.path = *path;
  if (auto query = part(CURLUPART_QUERY, 0)) t.path += "?" + *query;
  t.authority = *host;
  // Without CURLU_DEFAULT_PORT only a port written in the URL is returned: `authority` ends in
  // ":8443" when that was given, while `port` falls back to 443 for https.
  if (auto explicitPort = part(CURLUPART_PORT, 0)) t.authority += ":" + *explicitPort;
  t.host = host->size() > 2 && host->front() == '[' ? host->substr(1, host->size() - 2) : *host;
  if (!visibleAscii(t.path) || !visibleAscii(t.authority)) return fail("invalid URL");
  // The port is always spelled out, so an https URL with an explicit 443 and one without share an
  // origin.
  t.origin = *scheme + "://" + t.host + ":" + t.port;
  return t;
}

}  // namespace sunup::push
