/*
 * Maps file names to Content-Types from a table fixed at compile time. extensionOf returns the
 * extension with its dot, which is the form mimeTypeByExtension takes; that one lower-cases it in
 * a stack buffer and runs a binary search.
 */
#include "http/entity/mime_types.h"

#include <algorithm>
#include <utility>

#include "core/ascii.h"

namespace sunup::http {
namespace {

// Lower-case extensions, sorted for the binary search.
constexpr std::pair<std::string_view, std::string_view> types[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

// A new entry in the wrong place stops the build here instead of being missed by the search.
static_assert(std::ranges::is_sorted(types, {}, &std::pair<std::string_view, std::string_view>::first));

// Must be at least the length of the longest key, now ".webmanifest" with 12 characters; a longer
// key could never be found.
constexpr std::size_t longestExtension = 16;

}  // namespace

std::optional<std::string_view> mimeTypeByExtension(std::string_view ext) {
  if (ext.size() > longestExtension) return std::nullopt;
  char buf[longestExtension];
  std::transform(ext.begin(), ext.end(), buf, ascii::toLower);
  std::string_view lower(buf, ext.size());
  auto it = std::ranges::lower_bound(types, lower, {}, &std::pair<std::string_view, std::string_view>::first);
  // lower_bound gives the first key not less than the one sought, so ".jpe" lands on ".jpeg" and
  // needs this equality test.
  if (it == std::end(types) || it->first != lower) return std::nullopt;
  return it->second;
}

std::string_view extensionOf(std::string_view path) {
  // Scans backwards and stops at a slash, so "/a.b/c" gives nothing, while "x.tar.gz" gives ".gz".
  for (std::size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

}  // namespace sunup::http
