#include "http/dispatch.h"

#include "core/embedded_files.h"
#include "http/mime_types.h"
#include "http/registration_api.h"

namespace sunup::http {
namespace {

Response staticFile(std::string_view path) {
  Response r;
  r.setStaticBody(embeddedFile(path).value_or(std::string_view()));
  return r;
}

}  // namespace

Response handleHTTPRequest(Site& site, const Request& request) {
  std::string_view path = request.path;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const bool get = request.method == "GET";

  if (path.empty()) return get ? staticFile("web/index.html") : Response(405);
  if (path == "instructions") return staticFile("web/instructions.html");
  if (path == "vapid") {
    if (!get) return Response(405);
    Response r;
    r.setStaticBody(site.vapidPublicKey);  // lives as long as the site
    return r;
  }
  if (path.starts_with("registrations")) return handleRegistrationRequest(site.registry, request);
  if (!get) return Response(405);

  if (auto summary = site.summaries.get(path)) {
    Response r;
    r.setSharedBody(summary->page);
    return r;
  }

  // Only the exact names of the embedded web files match: paths with "."
  // or ".." segments, empty segments or a trailing "/" find nothing.
  std::string name = "web/";
  name += path;
  auto bytes = embeddedFile(name);
  if (!bytes) return Response(404);
  Response r;
  if (auto type = mimeTypeByExtension(extensionOf(path))) r.contentType = std::string(*type);
  r.setStaticBody(*bytes);
  return r;
}

}  // namespace sunup::http
