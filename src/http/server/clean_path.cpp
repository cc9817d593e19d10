/*
 * Normalises URL paths purely as text, without asking a file system. cleanPath builds the result
 * in one pass, using the output string as a stack of segments; canonicalRequestPath wraps it for
 * request paths. isCanonicalRequestPath scans segments on its own, so a rule changed in one place
 * must change in the other too.
 */
#include "http/server/clean_path.h"

namespace sunup::http {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  std::size_t dotdot = 0;  // where ".." can no longer back up
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      // The branch before took a "." that ends the path, so path[r + 1] was in range.
      r += 2;
      if (out.size() > dotdot) {
        // Removes the last segment and its slash: "/a/b" becomes "/a", but "/a" stops at "/".
        out.pop_back();
        while (out.size() > dotdot && out.back() != '/') out.pop_back();
        if (out.size() > dotdot && out.back() == '/') out.pop_back();
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // Protects the ".." just written from the next one: "../.." keeps both, with dotdot at 5.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string canonicalRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted;
  if (path[0] != '/') {
    rooted.reserve(path.size() + 1);
    rooted.push_back('/');
    rooted += path;
    path = rooted;
  }
  std::string clean = cleanPath(path);
  // Looks at the input, since cleanPath drops the slash.
  if (path.back() == '/' && clean != "/") clean.push_back('/');
  return clean;
}

bool isCanonicalRequestPath(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  // Walk the segments after each "/"; only the last may be empty.
  std::size_t start = 1;
  for (;;) {
    std::size_t end = path.find('/', start);
    // For "/a/" the last start is 3, the path's size, which substr accepts and answers with an
    // empty segment.
    std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (end == std::string_view::npos) return seg != "." && seg != "..";
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
}

}  // namespace sunup::http
