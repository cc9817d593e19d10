#include "http/site/dispatch.h"

#include "http/entity/entity.h"
#include "http/site/registration_api.h"

namespace sunup::http {
namespace {

constexpr std::string_view kHTML = "text/html; charset=utf-8";

Response fixedAnswer(const FixedEntity& entity, const Request& request, int status = 200) {
  return answerWith(entity.body, request, {entity.contentType, entity.cacheControl, status});
}

}  // namespace

Response handleHTTPRequest(Site& site, const Request& request) {
  std::string_view path = request.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // HEAD is answered as GET; the server leaves out the body.
  const bool get = request.method == "GET" || request.method == "HEAD";
  const FixedEntities& fixed = site.fixed;

  if (path.empty()) {
    if (!get) return Response(405);
    // The figures come with the first summary; until then the page as written.
    if (auto index = site.summaries.indexPage()) return answerWith(index, request, {kHTML, "no-cache"});
    return fixedAnswer(*fixed.file("index.html"), request);
  }
  if (path == "instructions") return fixedAnswer(*fixed.file("instructions.html"), request);
  if (path == "vapid") return get ? fixedAnswer(fixed.vapidKey(), request) : Response(405);
  if (path.starts_with("registrations")) return handleRegistrationRequest(site.registry, request, site.registrationGate);
  if (!get) return Response(405);

  if (auto summary = site.summaries.get(path)) return answerWith(summary->page, request, {kHTML, "no-cache"});
  if (auto missing = fixed.noSummaryPage(path)) return fixedAnswer(*missing, request, 404);

  // Only the exact names of the embedded web files match: paths with "."
  // or ".." segments, empty segments or a trailing "/" find nothing.
  if (auto file = fixed.file(path)) return fixedAnswer(*file, request);
  return fixedAnswer(*fixed.file("not-found.html"), request, 404);
}

HeaderList siteSecurityHeaders() {
  return {
      {"Content-Security-Policy", "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
}

}  // namespace sunup::http
