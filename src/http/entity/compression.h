#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace sunup::http {

// The gzip file form (RFC 1952) of `data` at zlib's best compression, with no
// file name and a zero time stamp, so the same input always gives the same
// bytes.
Result<std::string> gzipCompress(std::string_view data);

}  // namespace sunup::http
