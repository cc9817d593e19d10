/*
 * Tests a request in a fixed order, where the first refusal or redirect ends it and the path must
 * be decoded before it can be compared with its canonical form.
 */
#include "http/server/own_answers.h"

#include <string>

#include "http/server/clean_path.h"
#include "http/server/request_target.h"

namespace sunup::http {

std::optional<OwnAnswer> answerItself(Request& request, int version, bool hasHost) {
  if (version >= 11 && !hasHost) return OwnAnswer{Response(400), false};
  if (request.target == "*") {
    if (request.method == "OPTIONS") return OwnAnswer{Response(200), true};
    return OwnAnswer{Response(400), false};
  }
  if (!decodeRequestTarget(request.target, request.path, request.query)) return OwnAnswer{Response(400), false};
  if (!isCanonicalRequestPath(request.path)) {
    Response r(301);
    // The path is already decoded, so it is escaped again for the header; the query was never
    // decoded and goes back as it came.
    std::string location = escapePath(canonicalRequestPath(request.path));
    if (!request.query.empty()) {
      location += '?';
      location += request.query;
    }
    r.headers.emplace_back("Location", std::move(location));
    return OwnAnswer{std::move(r), true};
  }
  return std::nullopt;
}

}  // namespace sunup::http
