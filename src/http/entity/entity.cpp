/*
 * Prepares bodies for serving and answers requests from them. encodeBody computes the tags and the
 * optional gzip form; answerWith then picks one form per request, and that single choice decides
 * the ETag, the If-None-Match comparison, Content-Encoding and the bytes sent, so they always
 * agree.
 */
#include "http/entity/entity.h"

#include "core/log.h"
#include "http/entity/accept_encoding.h"
#include "http/entity/compression.h"
#include "http/entity/etag.h"

namespace sunup::http {
namespace {

// The server's parser stores header names in lower case, so `name` must be lower case too. The
// view points into the request and must not outlive it.
std::string_view headerOf(const Request& request, const std::string& name) {
  auto it = request.headers.find(name);
  return it == request.headers.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

bool isCompressibleType(std::string_view type) {
  // Parameters are cut off first: "text/html; charset=utf-8" is tested as "text/html".
  type = type.substr(0, type.find(';'));
  return type.starts_with("text/") || type == "application/json" || type == "application/manifest+json" ||
         type == "application/javascript" || type == "image/svg+xml" || type.ends_with("+xml");
}

EncodedBody encodeBody(std::string bytes, bool compress) {
  EncodedBody body;
  body.identityETag = strongETag(bytes);
  if (compress) {
    auto gz = gzipCompress(bytes);
    if (!gz) {
      log::warn("failed to compress answer body", {{"error", gz.error().message()}});
    } else if (gz->size() < bytes.size()) {
      body.gzipETag = strongETag(*gz);
      body.gzip = std::move(*gz);
    }
  }
  // Moved last, because the tag and the gzip form are made from `bytes`.
  body.identity = std::move(bytes);
  return body;
}

Response answerWith(const std::shared_ptr<const EncodedBody>& body, const Request& request,
                    const EntityHeaders& headers) {
  const bool gzip = body->gzip && acceptsGzip(headerOf(request, "accept-encoding"));
  Response r(headers.status);
  r.contentType = std::string(headers.contentType);
  // Depends on the body having two forms, not on the one chosen, so caches keep the answers apart.
  // Set before the early return, so a 304 carries it as well.
  if (body->gzip) r.headers.emplace_back("Vary", "Accept-Encoding");
  if (!headers.cacheControl.empty()) r.headers.emplace_back("Cache-Control", std::string(headers.cacheControl));
  if (headers.status == 200) {
    const std::string& tag = gzip ? body->gzipETag : body->identityETag;
    r.headers.emplace_back("ETag", tag);
    auto match = request.headers.find("if-none-match");
    if (match != request.headers.end() && ifNoneMatchMatches(match->second, tag)) {
      r.status = 304;
      return r;
    }
  }
  if (gzip) r.headers.emplace_back("Content-Encoding", "gzip");
  // Aliasing pointers keep the whole record alive for as long as the bytes are sent.
  r.setSharedBody(gzip ? std::shared_ptr<const std::string>(body, &*body->gzip)
                       : std::shared_ptr<const std::string>(body, &body->identity));
  return r;
}

}  // namespace sunup::http
