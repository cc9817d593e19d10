/*
 * Takes an endpoint URL apart by hand, accepts just the spellings that leave parsers no room to
 * differ, and then compares the result with libcurl's reading. splitURL drives it: it cuts the
 * text into scheme, authority and the rest, sends the host to checkIPv6 or checkName and the rest
 * to checkPathAndQuery, and finally runs readWithCurl and sameReading over the same URL. The first
 * failed check ends the work with its reason. The URLParts methods build their strings from the
 * finished parts, so they rely on the host being lower case and an IPv6 literal still having its
 * brackets.
 */
#include "push/transport/url_parts.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>

#include "core/ascii.h"

namespace sunup::push {
namespace {

// The longest DNS name in written form; the wire format's 255 bytes include a leading length byte
// and the closing root label.
constexpr std::size_t kMaxHostLength = 253;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
// Upper case is left out because hosts arrive lowered; isPathChar adds it for paths.
bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || isDigit(c); }

// Four decimal parts of 0 to 255, none with a leading zero: the one IPv4
// form every parser reads alike.
bool isDottedQuad(std::string_view host) {
  int parts = 0;
  for (;;) {
    // Without a further dot the part runs to the end, so the last part passes the same checks as
    // the others.
    std::size_t end = std::min(host.find('.'), host.size());
    std::string_view part = host.substr(0, end);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) return false;
    // At most three digits are left by now, so std::stoi cannot throw.
    if ((part.size() > 1 && part[0] == '0') || std::stoi(std::string(part)) > 255) return false;
    if (++parts > 4) return false;
    if (end == host.size()) return parts == 4;
    host.remove_prefix(end + 1);
  }
}

// `host` is in lower case already.
Result<void> checkName(const std::string& host) {
  if (host.size() > kMaxHostLength) return fail("push endpoint host is longer than 253 characters");
  if (!std::all_of(host.begin(), host.end(), [](char c) { return isLetterOrDigit(c) || c == '-' || c == '.'; }))
    return fail("push endpoint host " + host + " holds a character other than letters, digits, \"-\" and \".\"");
  // Emptiness is tested first because front() and back() need a character. Ruling out a trailing
  // dot also guarantees that `last` below has a first character.
  if (host.empty() || host.front() == '.' || host.back() == '.' || host.find("..") != std::string::npos)
    return fail("push endpoint host " + host + " has an empty label");
  // An internationalised label would need a Punycode check of its own;
  // push services use none.
  if (host.starts_with("xn--") || host.find(".xn--") != std::string::npos)
    return fail("push endpoint host " + host + " has an internationalised (xn--) label");
  // A last label that begins with a digit makes WHATWG parsers read the
  // host as an IPv4 address, in forms libcurl reads otherwise.
  std::string_view last = std::string_view(host).substr(host.rfind('.') + 1);
  if (isDigit(last.front()) && !isDottedQuad(host))
    return fail("push endpoint host " + host + " ends in a number but is not a dotted-quad IPv4 address");
  return {};
}

// The WHATWG serialisation: lower-case hex pieces without leading zeros, the
// first longest run of two or more zero pieces written "::".
std::string shortestIPv6(const std::uint8_t* b) {
  std::array<unsigned, 8> pieces;
  for (int i = 0; i < 8; ++i) pieces[i] = unsigned(b[2 * i]) << 8 | b[2 * i + 1];
  // A best length of 1 to begin with keeps a lone zero piece written as "0", and the strict
  // comparison below lets the first of two equally long runs win.
  int bestStart = -1, bestLength = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > bestLength) bestStart = i, bestLength = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      // Past the start, the piece before has already written one colon, so one more completes
      // "::". For 2001:db8::1 the output grows as "2001:", "db8:", ":", "1".
      out += i == 0 ? "::" : ":";
      i += bestLength - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i < 7) out += ':';
  }
  return out;
}

// `literal` is "[...]" in lower case; the address bytes into `out`.
Result<void> checkIPv6(const std::string& literal, std::uint8_t* out) {
  std::string inside = literal.substr(1, literal.size() - 2);
  bool chars = std::all_of(inside.begin(), inside.end(),
                           [](char c) { return ascii::hexValue(c) >= 0 || c == ':' || c == '.'; });
  if (!chars || inet_pton(AF_INET6, inside.c_str(), out) != 1 || shortestIPv6(out) != inside)
    return fail("push endpoint host " + literal + " is not an IPv6 address in its shortest form");
  return {};
}

bool isPathChar(char c) {
  // "%" and "#" are absent because checkPathAndQuery deals with them before asking.
  constexpr std::string_view kOthers = "-._~!$&()*+,;=:@/?";
  return (c >= 'A' && c <= 'Z') || isLetterOrDigit(c) || kOthers.find(c) != std::string_view::npos;
}

Result<void> checkPathAndQuery(std::string_view rest) {
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '#') return fail("push endpoint has a fragment");
    if (rest[i] == '%') {
      // Both hex digits must lie inside the text, so a "%4" at the very end is refused without
      // reading past it.
      if (i + 2 >= rest.size() || ascii::hexValue(rest[i + 1]) < 0 || ascii::hexValue(rest[i + 2]) < 0)
        return fail("push endpoint path or query has a \"%\" that is not an escape");
      i += 2;
    } else if (!isPathChar(rest[i])) {
      return fail("push endpoint path or query holds a character URL parsers may rewrite");
    }
  }
  // WHATWG parsers drop an empty query; libcurl keeps it.
  if (rest.ends_with('?')) return fail("push endpoint has an empty query");
  // Parsers remove dot segments, escaped or not; the endpoint must not rely on it.
  std::string_view path = rest.substr(0, rest.find('?'));
  // `path` is empty or begins with "/", since splitURL cut the authority at the first "/", "?" or
  // "#" and a "#" has failed above. Each pass starts on a slash.
  while (!path.empty()) {
    path.remove_prefix(1);  // the "/"
    std::string segment = ascii::lower(path.substr(0, path.find('/')));
    // Lowered first, so "%2E" counts too: "/a/%2E%2e/b" yields the segment ".." and is refused.
    for (std::size_t at; (at = segment.find("%2e")) != std::string::npos;) segment.replace(at, 3, ".");
    if (segment == "." || segment == "..") return fail("push endpoint path has a \".\" or \"..\" segment");
    path.remove_prefix(std::min(path.size(), path.find('/')));
  }
  return {};
}

// What libcurl makes of the URL; nothing for a part it lacks.
struct CurlView {
  std::optional<std::string> scheme, host, port, path, query, user, password, options, fragment;
};

Result<CurlView> readWithCurl(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return fail("push endpoint cannot be parsed: out of memory");
  // The copy supplies the terminating null that a string_view need not have. With no flags set,
  // libcurl neither guesses a missing scheme nor, in `part` below, fills in a default port.
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0); rc != CURLUE_OK)
    return fail(std::string("push endpoint is not a URL: ") + ascii::lowerFirst(curl_url_strerror(rc)));
  auto part = [&](CURLUPart which) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, 0) != CURLUE_OK || text == nullptr) return std::nullopt;
    std::string out(text);
    // The text belongs to libcurl's allocator, so it is copied and then released with curl_free.
    curl_free(text);
    return out;
  };
  return CurlView{part(CURLUPART_SCHEME), part(CURLUPART_HOST),     part(CURLUPART_PORT),
                  part(CURLUPART_PATH),   part(CURLUPART_QUERY),    part(CURLUPART_USER),
                  part(CURLUPART_PASSWORD), part(CURLUPART_OPTIONS), part(CURLUPART_FRAGMENT)};
}

// Whether libcurl read what the text says.
bool sameReading(const CurlView& c, const URLParts& p, bool explicitPort, const std::uint8_t* v6) {
  if (c.user || c.password || c.options || c.fragment || c.scheme != p.scheme || !c.host) return false;
  // Addresses are compared as bytes, so a different spelling of the same address by libcurl does
  // not count as a difference.
  if (v6) {
    std::uint8_t theirs[16];
    std::string inside = c.host->size() > 2 ? c.host->substr(1, c.host->size() - 2) : "";
    if (inet_pton(AF_INET6, inside.c_str(), theirs) != 1 || !std::equal(theirs, theirs + 16, v6)) return false;
  } else if (ascii::lower(*c.host) != p.host) {
    return false;
  }
  // A port that was not written must be missing from libcurl's reading as well, rather than equal
  // to the scheme's default.
  if (explicitPort ? c.port != p.port : c.port.has_value()) return false;
  return c.path.value_or("") + (c.query ? "?" + *c.query : "") == p.pathAndQuery;
}

}  // namespace

std::string URLParts::connectHost() const {
  return host.starts_with('[') ? host.substr(1, host.size() - 2) : host;
}

std::string URLParts::authority() const { return defaultPort ? host : host + ":" + port; }

std::string URLParts::audience() const { return scheme + "://" + authority(); }

Result<URLParts> splitURL(std::string_view url) {
  // This also keeps out null bytes, so the C string handed to libcurl later is the whole URL.
  if (url.empty() || !std::all_of(url.begin(), url.end(), [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
    return fail("push endpoint is not an absolute URL of visible ASCII characters");
  URLParts p;
  if (ascii::startsWithIgnoringCase(url, "https://")) {
    p.scheme = "https";
  } else if (ascii::startsWithIgnoringCase(url, "http://")) {
    p.scheme = "http";
  } else {
    return fail("push endpoint is not an http or https URL");
  }
  std::string_view rest = url.substr(p.scheme.size() + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  rest.remove_prefix(authority.size());
  if (authority.find('@') != std::string_view::npos) return fail("push endpoint has userinfo");
  if (authority.find('%') != std::string_view::npos) return fail("push endpoint host has a %-escape");

  std::size_t hostEnd = std::min(authority.find(':'), authority.size());
  // An IPv6 literal has colons of its own, so its host ends after the "]" instead of at the first
  // colon.
  if (authority.starts_with('[')) {
    hostEnd = authority.find(']');
    if (hostEnd == std::string_view::npos) return fail("push endpoint has an unclosed \"[\"");
    ++hostEnd;
  }
  p.host = ascii::lower(authority.substr(0, hostEnd));
  if (p.host.empty()) return fail("push endpoint has no host");
  std::uint8_t v6[16];
  const bool isV6 = p.host.starts_with('[');
  // `v6` is filled only on the IPv6 branch, which is why sameReading gets a null pointer for
  // names.
  if (auto ok = isV6 ? checkIPv6(p.host, v6) : checkName(p.host); !ok) return fail(ok.error());

  std::string_view port = authority.substr(hostEnd);
  const bool explicitPort = !port.empty();
  p.port = p.scheme == "https" ? "443" : "80";
  if (explicitPort) {
    port.remove_prefix(1);
    bool digits = !port.empty() && port.size() <= 5 && std::all_of(port.begin(), port.end(), isDigit);
    // After a "]" the next character may be anything, hence the test for ":" against the
    // authority. `digits` comes before port[0] because "host:" leaves the port empty, and its
    // limit of five digits keeps std::stoi in range. Port 0 fails as a leading zero.
    if (authority[hostEnd] != ':' || !digits || port[0] == '0' || std::stoi(std::string(port)) > 65535)
      return fail("push endpoint port is not a number from 1 to 65535");
    // Compared while p.port still holds the scheme's default; the next line overwrites it.
    p.defaultPort = port == p.port;
    p.port = port;
  }
  if (auto ok = checkPathAndQuery(rest); !ok) return fail(ok.error());
  p.pathAndQuery = rest.starts_with('/') ? std::string(rest) : "/" + std::string(rest);

  auto curl = readWithCurl(url);
  if (!curl) return fail(curl.error());
  if (!sameReading(*curl, p, explicitPort, isV6 ? v6 : nullptr))
    return fail("push endpoint reads differently to libcurl");
  return p;
}

}  // namespace sunup::push
