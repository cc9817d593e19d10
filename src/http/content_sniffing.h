#pragma once

#include <string_view>

namespace sunup::http {

// The MIME type a browser would give a body of unknown type, from its first
// 512 bytes (WHATWG MIME Sniffing, with the same signature table and order as
// Go's net/http). Never empty: "application/octet-stream" when the bytes look
// binary and nothing else fits; empty input counts as plain text.
std::string_view detectContentType(std::string_view data);

}  // namespace sunup::http
