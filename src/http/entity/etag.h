#pragma once

#include <string>
#include <string_view>

namespace sunup::http {

// A strong entity tag for `bytes`, quotes included: 32 hexadecimal digits of
// their SHA-256, so equal bytes always get the same tag, across restarts too.
std::string strongETag(std::string_view bytes);

// Whether an If-None-Match field value (RFC 9110 §13.1.2) names `etag`: "*",
// or a list member equal to it under weak comparison (a "W/" prefix on either
// side is ignored). A malformed list matches nothing.
bool ifNoneMatchMatches(std::string_view ifNoneMatch, std::string_view etag);

}  // namespace sunup::http
