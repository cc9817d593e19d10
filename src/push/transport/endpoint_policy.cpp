#include "push/transport/endpoint_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "core/ascii.h"
#include "push/transport/url_parts.h"

namespace sunup::push {
namespace {

bool publicV4(std::uint32_t a) {  // host byte order
  auto in = [a](std::uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) ||   // this network
           in(0x0a000000, 8) ||   // private
           in(0x64400000, 10) ||  // shared address space
           in(0x7f000000, 8) ||   // loopback
           in(0xa9fe0000, 16) ||  // link-local
           in(0xac100000, 12) ||  // private
           in(0xc0000000, 24) ||  // IETF protocol assignments
           in(0xc0a80000, 16) ||  // private
           in(0xc6120000, 15) ||  // benchmarking
           in(0xe0000000, 4) ||   // multicast
           in(0xf0000000, 4));    // reserved, broadcast
}

// The host of an absolute URL as the sender would connect to it, taken apart
// by the same parser the transport uses (which also writes every numeric form
// of an IPv4 address as a dotted quad), IPv6 literals in brackets; nothing
// when there is none or the URL carries userinfo.
const std::string* hostOf(const Result<UrlParts>& parts) {
  if (!parts || parts->hasUserinfo || !parts->host || parts->host->empty()) return nullptr;
  return &*parts->host;
}

// Whether a host names this machine or a private network without a lookup:
// an address literal outside the public internet, or a localhost name.
bool isPrivateHost(std::string host) {
  if (!host.empty() && host.back() == '.') host.pop_back();
  std::string lower = host;
  for (char& c : lower) c = ascii::toLower(c);
  if (lower == "localhost" || lower.ends_with(".localhost")) return true;
  sockaddr_storage ss{};
  if (lower.size() > 2 && lower.front() == '[') {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    std::string literal = lower.substr(1, lower.size() - 2);
    literal = literal.substr(0, literal.find('%'));  // zone id
    if (inet_pton(AF_INET6, literal.c_str(), &in6->sin6_addr) != 1) return true;  // unparsable literal
    return !isPublicAddress(reinterpret_cast<sockaddr*>(&ss));
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  if (inet_pton(AF_INET, lower.c_str(), &in->sin_addr) != 1) return false;  // a name
  return !isPublicAddress(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace

Result<void> checkEndpointURL(std::string_view endpoint, bool allowPrivate) {
  return checkEndpointURL(endpoint, splitUrl(std::string(endpoint)), allowPrivate);
}

Result<void> checkEndpointURL(std::string_view endpoint, const Result<UrlParts>& parts, bool allowPrivate) {
  std::size_t rest;
  if (ascii::startsWithIgnoringCase(endpoint, "https://")) {
    rest = 8;
  } else if (allowPrivate && ascii::startsWithIgnoringCase(endpoint, "http://")) {
    rest = 7;
  } else {
    return fail(allowPrivate ? "push endpoint is not an http or https URL" : "push endpoint is not an https URL");
  }
  // Only what a request line and a Host header can carry: the URL parser
  // forgives a missing or extra "/" after the scheme and takes bytes a
  // request could not send, and a NUL would cut its text short of the one
  // stored.
  bool clean = endpoint.size() > rest && endpoint[rest] != '/' && endpoint[rest] != '\\';
  for (char c : endpoint) clean = clean && static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f;
  if (!clean) return fail("push endpoint is not an absolute URL of visible ASCII characters");
  const std::string* host = hostOf(parts);
  if (!host) return fail("push endpoint is not an absolute URL with a host and no userinfo");
  if (!allowPrivate && isPrivateHost(*host)) return fail("push endpoint host " + *host + " is not a public address");
  return {};
}

bool isPublicAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return publicV4(ntohl(in->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  const std::uint8_t* b = in6->sin6_addr.s6_addr;
  static const std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, mappedPrefix, 12) == 0) {
    return publicV4((std::uint32_t(b[12]) << 24) | (b[13] << 16) | (b[14] << 8) | b[15]);
  }
  bool allZeroButLast = std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; });
  if (allZeroButLast && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if (b[0] == 0xff) return false;                                   // multicast
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;          // link-local
  if ((b[0] & 0xfe) == 0xfc) return false;                          // unique local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  return true;
}

}  // namespace sunup::push
