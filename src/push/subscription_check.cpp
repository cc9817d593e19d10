#include "push/subscription_check.h"

#include <curl/curl.h>

#include <memory>
#include <string>

#include "core/ascii.h"
#include "core/log.h"
#include "push/p256_key.h"
#include "push/webpush_encryption.h"

namespace sunup::push {
namespace {

bool hasUrlHost(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  bool ok = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr && host[0] != '\0';
  curl_free(host);
  return ok;
}

Result<void> checkEndpoint(std::string_view endpoint, bool allowPlainHTTP) {
  std::size_t rest;
  if (ascii::startsWithIgnoringCase(endpoint, "https://")) {
    rest = 8;
  } else if (allowPlainHTTP && ascii::startsWithIgnoringCase(endpoint, "http://")) {
    rest = 7;
  } else {
    return fail(allowPlainHTTP ? "push endpoint is not an http or https URL" : "push endpoint is not an https URL");
  }
  // The URL parser forgives a missing or extra "/" after the scheme, and a NUL
  // would cut the text it sees short of the one stored.
  bool clean = endpoint.size() > rest && endpoint[rest] != '/' && endpoint[rest] != '\\';
  for (char c : endpoint) clean = clean && static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
  if (!clean || !hasUrlHost(std::string(endpoint))) return fail("push endpoint is not an absolute URL with a host");
  return {};
}

}  // namespace

Result<void> checkPushSubscription(const PushSubscription& sub, bool allowPlainHTTP) {
  if (auto r = checkEndpoint(sub.endpoint, allowPlainHTTP); !r) return r;
  auto p256dh = decodeKeyText(sub.p256dh);
  if (!p256dh || !p256::publicKeyFromPoint(*p256dh)) return fail("p256dh is not an uncompressed P-256 public key");
  auto auth = decodeKeyText(sub.auth);
  if (!auth) return fail("auth is not base64");
  if (auth->empty()) return fail("auth is empty");
  return {};
}

Result<void> checkSubscriptionUpdate(const SubscriptionUpdate& update, const Catalogue& locations,
                                     bool allowPlainHTTP) {
  if (!update.subscription) return fail("subscription is missing");
  if (auto r = checkPushSubscription(*update.subscription, allowPlainHTTP); !r) return r;
  if (update.locations) {
    for (const auto& key : *update.locations)
      if (!locations.contains(key)) return fail("unknown location " + log::quote(key));
  }
  return {};
}

}  // namespace sunup::push
