#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/encoded_body.h"
#include "http/server/message.h"

namespace sunup::http {

// Whether bodies of a Content-Type shrink under gzip: text, JSON, JavaScript,
// XML and SVG; not images, fonts or other already compressed forms.
bool isCompressibleType(std::string_view contentType);

// Makes `bytes` ready to serve: their tag, and a gzip form with its own tag
// when `compress` and it comes out smaller. A failed compression is logged
// and leaves only the identity form.
EncodedBody encodeBody(std::string bytes, bool compress);

struct EntityHeaders {
  std::string_view contentType;
  std::string_view cacheControl;  // empty: none
  int status = 200;
};

// The answer with `body` to `request`: the gzip form when there is one and
// the request accepts it, "Vary: Accept-Encoding" whenever there is one, the
// chosen form's ETag, and 304 without a body for a 200 whose tag the
// request's If-None-Match names. Other statuses carry no ETag and are never
// turned into 304. The response shares `body`.
Response answerWith(const std::shared_ptr<const EncodedBody>& body, const Request& request,
                    const EntityHeaders& headers);

}  // namespace sunup::http
