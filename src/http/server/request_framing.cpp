/*
 * Judges two request header values by their text alone, keeping no state between calls. The
 * Transfer-Encoding check walks the list one element at a time and remembers which codings it has
 * passed. The Host check splits off the port, then tests the host by one of two grammars, chosen
 * by a leading bracket.
 */
#include "http/server/request_framing.h"

#include "core/ascii.h"

namespace sunup::http {
namespace {

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isRegNameChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool isRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      // Both digits must lie inside the string: in "a%4" the "%" is at 1 and 1 + 2 reaches the
      // size 3, so it is refused before s[3] is read.
      if (i + 2 >= s.size() || !isHexDigit(s[i + 1]) || !isHexDigit(s[i + 2])) return false;
      i += 2;
    } else if (!isRegNameChar(s[i])) {
      return false;
    }
  }
  return true;
}

// IPv6address or IPvFuture, without the brackets; a loose check of the
// character set, which is all a Host field needs to be safe to pass on.
bool isIPLiteral(std::string_view s) {
  if (s.empty()) return false;
  if (s.front() == 'v' || s.front() == 'V') {
    std::size_t dot = s.find('.');
    // Refuses "v.x", which has no version digits (dot at 1), and "v1.", which has nothing after
    // the dot.
    if (dot == std::string_view::npos || dot == 1 || dot + 1 == s.size()) return false;
    for (std::size_t i = 1; i < dot; ++i)
      if (!isHexDigit(s[i])) return false;
    for (char c : s.substr(dot + 1))
      if (!isRegNameChar(c) && c != ':') return false;
    return true;
  }
  // Hex digits and dots alone would let "1.2" pass as an IPv6 address, so a colon is required.
  if (s.find(':') == std::string_view::npos) return false;
  for (char c : s)
    if (!isHexDigit(c) && c != ':' && c != '.') return false;
  return true;
}

}  // namespace

TransferCoding classifyTransferEncoding(std::string_view value) {
  bool sawChunked = false;
  bool sawOther = false;
  bool lastIsChunked = false;
  while (!value.empty()) {
    std::size_t comma = value.find(',');
    std::string_view element = trimmed(value.substr(0, comma));
    value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    // Skipping leaves lastIsChunked as it was, so "chunked, ," still counts as ending in chunked.
    if (element.empty()) continue;
    std::size_t semi = element.find(';');
    std::string_view name = trimmed(element.substr(0, semi));
    if (name.empty()) return TransferCoding::malformed;
    for (char c : name)
      if (!isTokenChar(c)) return TransferCoding::malformed;
    bool chunked = ascii::equalsIgnoringCase(name, "chunked");
    // Chunked takes no parameters and is applied once, last.
    if (chunked && (sawChunked || semi != std::string_view::npos)) return TransferCoding::malformed;
    // Reached with another coding after chunked, as in "chunked, gzip"; a second chunked was
    // refused just above.
    if (sawChunked) return TransferCoding::malformed;
    sawChunked = sawChunked || chunked;
    sawOther = sawOther || !chunked;
    lastIsChunked = chunked;
  }
  // Also catches a list with no elements at all, and "gzip" alone; "gzip, chunked" gets past it
  // and is unsupported.
  if (!lastIsChunked) return TransferCoding::malformed;
  return sawOther ? TransferCoding::unsupported : TransferCoding::chunked;
}

bool isValidHostValue(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  if (!value.empty() && value.front() == '[') {
    std::size_t close = value.find(']');
    // For "[::1]:80" the bracket closes at 4, so the three characters "::1" are tested; "[]"
    // leaves an empty literal, which is refused.
    if (close == std::string_view::npos || !isIPLiteral(value.substr(1, close - 1))) return false;
    std::string_view rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    // Splitting at the first colon refuses an IPv6 address without brackets: "::1" gives an empty
    // host and the port ":1", which is not all digits.
    std::size_t colon = value.find(':');
    if (colon != std::string_view::npos) {
      host = value.substr(0, colon);
      port = value.substr(colon + 1);
    }
    if (!isRegName(host)) return false;
  }
  // An empty port passes, so "host:" is valid, and the number's range is not checked.
  for (char c : port)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace sunup::http
