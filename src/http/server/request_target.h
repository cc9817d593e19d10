#pragma once

#include <string>
#include <string_view>

namespace sunup::http {

// Splits a request target into its percent-decoded path and its raw query
// (without the "?"). Takes the origin form ("/a%20b?x=1") and the absolute
// form ("http://host/a?x=1", whose path is "/" when it has none). Returns
// false for any other form and for a "%" not followed by two hex digits;
// `path` and `query` are then unspecified. The outputs are reused buffers so
// a kept-alive connection does not allocate per request.
bool decodeRequestTarget(std::string_view target, std::string& path, std::string& query);

// Percent-decodes `in` into `out` ("+" stays "+"). Returns false on an
// invalid escape.
bool percentDecode(std::string_view in, std::string& out);

// Escapes a decoded path for a URL: bytes other than letters, digits, "-_.~$&+,/:;=@" become %XX with upper-case hex.
// The result is safe to put in a header: no control bytes survive.
std::string escapePath(std::string_view path);

}  // namespace sunup::http
