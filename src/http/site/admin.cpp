/*
 * Answers the operator's requests for figures, health and pushes on demand. handleAdminRequest
 * picks the route and checks the method, then one function for that route builds the answer from
 * the AdminSite it is handed. Nothing is kept here between requests: what changes lives in the
 * objects AdminSite refers to.
 */
#include "http/site/admin.h"

#include <algorithm>

#include "core/log.h"
#include "core/strings.h"

namespace sunup::http {
namespace {

constexpr std::string_view kPushPrefix = "/push/";

Response textLine(int status, std::string line) {
  Response r(status);
  r.contentType = "text/plain; charset=utf-8";
  r.setBody(std::move(line) + "\n");
  return r;
}

Response notAllowed(std::string_view allow) {
  Response r(405);
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

bool isRead(const Request& request) { return request.method == "GET" || request.method == "HEAD"; }

Response metricsPage(const AdminSite& site) {
  // Read when asked, so the figure never drifts from the table's rows.
  auto stored = site.registry.countStored();
  if (!stored) log::warn("unable to count the stored registrations", {{"error", stored.error()}});
  // A failed count still gives a page, as the gauge then falls back to the registry's own
  // storedCount(). It is set before text() runs so that the text carries the new figure.
  site.metrics.setRegistrationsStored(stored.value_or(site.registry.storedCount()));
  Response r;
  r.contentType = std::string(kMetricsContentType);
  r.setBody(site.metrics.text());
  return r;
}

// The store is probed last, so a wait on it is spent only once the summaries and the serving flag
// have passed.
Response health(const AdminSite& site) {
  std::vector<std::string> missing;
  for (const auto& key : site.locationKeys)
    if (!site.summaries.get(key)) missing.push_back(key);
  if (!missing.empty()) return textLine(503, "no summary yet for " + strings::join(missing, ", "));
  if (!site.serving) return textLine(503, "not serving yet");
  if (auto r = site.store.check(); !r) return textLine(503, "the store does not answer: " + r.error().message());
  return textLine(200, "ok");
}

Response pushNow(const AdminSite& site, const std::string& key) {
  // The key comes straight from the request path, hence the quoting. Past this check it equals a
  // catalogue key and goes into messages as it is.
  if (std::find(site.locationKeys.begin(), site.locationKeys.end(), key) == site.locationKeys.end())
    return textLine(404, "unknown location " + log::quote(key));
  auto summary = site.summaries.get(key);
  if (!summary) return textLine(409, "no summary yet for " + key);
  // Before then the registrations may not all be loaded.
  if (!site.serving) return textLine(503, "not serving yet");
  log::info("pushing weather summary on request", {{"location", key}});
  auto pushed = site.publish(key, summary->text);
  if (!pushed) {
    log::warn("unable to push weather summary", {{"location", key}, {"error", pushed.error()}});
    return textLine(503, "unable to push weather summary: " + pushed.error().message());
  }
  const std::uint64_t count = *pushed;
  return textLine(200, "pushed the " + key + " summary to " + std::to_string(count) +
                           (count == 1 ? " subscriber" : " subscribers"));
}

}  // namespace

bool isAdminActionPath(std::string_view path) {
  return path.starts_with(kPushPrefix) || path == "/healthz" || path == "/metrics";
}

Response handleAdminRequest(const AdminSite& site, const Request& request) {
  const std::string& path = request.path;
  if (path == "/metrics") return isRead(request) ? metricsPage(site) : notAllowed("GET, HEAD");
  if (path == "/healthz") return isRead(request) ? health(site) : notAllowed("GET, HEAD");
  // /metrics and /healthz have returned by now, so a match means the path starts with "/push/" and
  // the substr is in range: "/push/oslo" gives "oslo".
  if (isAdminActionPath(path)) {
    std::string key = path.substr(kPushPrefix.size());
    // Judged before the key, so a GET for an unknown location gets 405, not 404.
    if (request.method != "POST") return notAllowed("POST");
    return pushNow(site, key);
  }
  return Response(404);
}

}  // namespace sunup::http
