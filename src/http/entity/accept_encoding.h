#pragma once

#include <string_view>

namespace sunup::http {

// Whether an Accept-Encoding field value (RFC 9110 §12.5.3) allows a gzip
// body: "gzip" or "x-gzip" with a non-zero weight, or else "*" with one.
// Coding names compare without regard to letter case; an absent or empty
// field allows only the identity form.
bool acceptsGzip(std::string_view acceptEncoding);

}  // namespace sunup::http
