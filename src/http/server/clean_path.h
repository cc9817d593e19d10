#pragma once

#include <string>
#include <string_view>

namespace sunup::http {

// The shortest lexically equal path: repeated
// "/" become one, "." segments go, ".." removes the segment before it (never
// above the root), and no trailing "/" is left except for the root itself.
// An empty path gives ".".
std::string cleanPath(std::string_view path);

// The form a request path is served under: cleanPath of the path made rooted,
// keeping a trailing "/" that the path had ("/a//b/" gives "/a/b/", "/.." and
// "" give "/").
std::string canonicalRequestPath(std::string_view path);

// Whether canonicalRequestPath(path) == path, without building it: a rooted
// path with no empty segment (but a trailing "/") and no "." or ".." segment.
bool isCanonicalRequestPath(std::string_view path);

}  // namespace sunup::http
