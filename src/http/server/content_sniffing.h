#pragma once

#include <string_view>

namespace sunup::http {

// The MIME type a browser would give a body of unknown type, from its first
// 512 bytes: the WHATWG MIME Sniffing signatures (HTML tags, XML, PDF,
// PostScript, UTF-16/UTF-8 byte-order marks, common images, audio, video,
// fonts and archives), tested in a fixed order, the first match winning; else
// text when no byte is binary (as the standard defines it). Never empty: "application/octet-stream" when the bytes look
// binary and nothing else fits; empty input counts as plain text.
std::string_view detectContentType(std::string_view data);

}  // namespace sunup::http
