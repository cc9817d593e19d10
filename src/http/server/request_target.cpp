/*
 * Turns request targets into decoded paths and decoded paths back into URL text. Decoding strips
 * any scheme and authority, cuts at the first "?" and only then resolves escapes in the path.
 * Escaping works byte by byte and does not restore the original spelling, since a decoded path no
 * longer shows which characters were escaped.
 */
#include "http/server/request_target.h"

#include "core/ascii.h"

namespace sunup::http {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of a URI scheme followed by "://", or 0 when `s` does not start so.
std::size_t schemeAndSlashes(std::string_view s) {
  if (s.empty() || !isAlpha(s[0])) return 0;
  std::size_t i = 1;
  while (i < s.size() && (isAlpha(s[i]) || isDigit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (s.substr(i, 3) != "://") return 0;
  return i + 3;
}

}  // namespace

bool percentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    int hi = ascii::hexValue(in[i + 1]);
    int lo = ascii::hexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    // "%2F" gives 2 * 16 + 15 = 47, a slash like any other from here on.
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool decodeRequestTarget(std::string_view target, std::string& path, std::string& query) {
  if (target.empty()) return false;
  std::string_view rest = target;
  if (rest[0] != '/') {
    std::size_t skip = schemeAndSlashes(rest);
    if (skip == 0) return false;
    rest.remove_prefix(skip);
    // The authority ends at the path or the query.
    std::size_t end = rest.find_first_of("/?");
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // The split comes before decoding so that an escaped "?" stays in the path: "/a%3Fb?x=1" gives
  // the path "/a?b" and the query "x=1".
  std::size_t q = rest.find('?');
  std::string_view rawPath = rest.substr(0, q);
  query.assign(q == std::string_view::npos ? std::string_view() : rest.substr(q + 1));
  if (rawPath.empty()) {
    path.assign("/");
    return true;
  }
  return percentDecode(rawPath, path);
}

std::string escapePath(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    bool keep = isAlpha(c) || isDigit(c);
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(c);
    } else {
      // A plain char may be negative, and shifting it would index outside the table; as unsigned,
      // the byte 0xC3 picks entries 12 and 3 and gives "%C3".
      auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

}  // namespace sunup::http
