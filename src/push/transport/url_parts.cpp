#include "push/transport/url_parts.h"

#include <curl/curl.h>

#include <memory>

namespace sunup::push {

Result<UrlParts> splitUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return fail("cannot parse the URL");
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK)
    return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  auto part = [&](CURLUPart which, unsigned flags = 0) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  UrlParts p;
  p.scheme = part(CURLUPART_SCHEME);
  p.host = part(CURLUPART_HOST);
  p.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  p.explicitPort = part(CURLUPART_PORT);
  p.path = part(CURLUPART_PATH);
  p.query = part(CURLUPART_QUERY);
  p.hasUserinfo = part(CURLUPART_USER) || part(CURLUPART_PASSWORD) || part(CURLUPART_OPTIONS);
  return p;
}

}  // namespace sunup::push
