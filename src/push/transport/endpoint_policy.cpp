/*
 * Decides which push endpoints may be contacted. Settings become an EndpointPolicy holding a host
 * allowlist and a flag for private targets; checkEndpointURL then tests a URL's scheme, form, host
 * name and, for address literals, the network it lies in. No name is looked up here:
 * isPublicAddress judges a socket address by its bytes, and IPv6 forms that carry an IPv4 address
 * are judged by that one.
 */
#include "push/transport/endpoint_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/ascii.h"
#include "core/log.h"
#include "core/strings.h"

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

// The IPv4 address in the bytes at `at` of an IPv6 address.
std::uint32_t v4At(const std::uint8_t* b, std::array<int, 4> at) {
  return std::uint32_t(b[at[0]]) << 24 | std::uint32_t(b[at[1]]) << 16 | std::uint32_t(b[at[2]]) << 8 | b[at[3]];
}

bool startsWith(const std::uint8_t* b, std::initializer_list<std::uint8_t> prefix) {
  return std::equal(prefix.begin(), prefix.end(), b);
}

// IPv6 addresses that stand for an IPv4 one, judged by it; nullopt for others.
std::optional<bool> publicEmbeddedV4(const std::uint8_t* b) {
  static const std::uint8_t zeros[10] = {};
  if (std::memcmp(b, zeros, 10) == 0 && ((b[10] == 0xff && b[11] == 0xff) || (b[10] == 0 && b[11] == 0))) {
    // IPv4-mapped, or IPv4-compatible (::/96, :: and ::1 among them).
    return publicV4(v4At(b, {12, 13, 14, 15}));
  }
  if (startsWith(b, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0})) return publicV4(v4At(b, {12, 13, 14, 15}));
  if (startsWith(b, {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01})) {
    // Local-use NAT64: the prefix may be /48 to /96 (RFC 6052 section 2.2),
    // so the address is public only where every place could hold says so.
    return publicV4(v4At(b, {6, 7, 9, 10})) && publicV4(v4At(b, {7, 9, 10, 11})) &&
           publicV4(v4At(b, {9, 10, 11, 12})) && publicV4(v4At(b, {12, 13, 14, 15}));
  }
  // 2002:7f00:1:: carries 7f 00 00 01, so it is refused as 127.0.0.1.
  if (startsWith(b, {0x20, 0x02})) return publicV4(v4At(b, {2, 3, 4, 5}));  // 6to4
  return std::nullopt;
}

// Whether a host names this machine or a private network without a lookup:
// an address literal outside the public internet, or a localhost name.
bool isPrivateHost(const URLParts& parts) {
  const std::string host = parts.connectHost();
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  sockaddr_storage ss{};
  // Brackets mark an IPv6 literal, but inet_pton takes none, so the test reads parts.host and the
  // parsing uses connectHost(). A bracketed text that does not parse counts as private.
  if (parts.host.starts_with('[')) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) != 1) return true;
    return !isPublicAddress(reinterpret_cast<sockaddr*>(&ss));
  }
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  in->sin_family = AF_INET;
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) != 1) return false;  // a name
  return !isPublicAddress(reinterpret_cast<sockaddr*>(&ss));
}

}  // namespace

HostAllowlist HostAllowlist::browserPushServices() {
  return parse("fcm.googleapis.com updates.push.services.mozilla.com web.push.apple.com *.notify.windows.com")
      .value();
}

Result<HostAllowlist> HostAllowlist::parse(std::string_view text) {
  HostAllowlist list;
  // Cleared first, so that only a "*" entry opens the list to every host.
  list.any_ = false;
  bool anyEntry = false;
  for (std::string_view entry : strings::splitList(text)) {
    std::string name = ascii::lower(entry);
    if (name.starts_with("https://")) name.erase(0, 8);
    if (name == "*") {
      list.any_ = true;
      // The loop goes on after "*", so a malformed entry beside it still fails the whole text.
      continue;
    }
    const bool suffix = name.starts_with("*.");
    // A host a URL could name, checked by the endpoint rules themselves.
    auto parsed = splitURL("https://" + name.substr(suffix ? 2 : 0) + "/");
    // A port or path would get through splitURL, but the list holds bare hosts, so such an entry
    // is refused.
    if (!parsed || parsed->host.starts_with('[') || name.find_first_of(":/") != std::string::npos)
      return fail("invalid entry " + log::quote(entry) + ": not a host name or \"*.\" and a host name");
    (suffix ? list.suffixes_ : list.exact_).push_back(suffix ? name.substr(1) : name);
    anyEntry = true;
  }
  if (!list.any_ && !anyEntry) return fail("no entries");
  return list;
}

bool HostAllowlist::allows(std::string_view host) const {
  if (any_) return true;
  if (std::find(exact_.begin(), exact_.end(), host) != exact_.end()) return true;
  return std::any_of(suffixes_.begin(), suffixes_.end(), [&](const std::string& s) {
    // Suffixes keep their leading dot: "*.example.com" is stored as ".example.com", which admits
    // "a.example.com" but neither "example.com" nor "badexample.com".
    return host.size() > s.size() && host.ends_with(s);
  });
}

// Puts back the "*" that parse cut from suffix entries, exact names first:
// "a.example,*.b.example". Once any_ is set the other entries make no difference and are left out.
std::string HostAllowlist::text() const {
  if (any_) return "*";
  std::string out;
  for (const auto& e : exact_) out += (out.empty() ? "" : ",") + e;
  for (const auto& s : suffixes_) out += (out.empty() ? "*" : ",*") + s;
  return out;
}

Result<EndpointPolicy> EndpointPolicy::fromSettings(bool allowPrivate, std::string_view allowedHosts) {
  EndpointPolicy policy{allowPrivate, {}};
  if (strings::splitList(allowedHosts).empty()) {
    // With no hosts set, the known browser services apply, except where private endpoints are
    // allowed. A list that is given holds in both cases.
    if (!allowPrivate) policy.hosts = HostAllowlist::browserPushServices();
    return policy;
  }
  auto hosts = HostAllowlist::parse(allowedHosts);
  if (!hosts) return fail(hosts.error().wrap("invalid PUSH_ALLOWED_ORIGINS " + log::quote(allowedHosts)));
  policy.hosts = std::move(*hosts);
  return policy;
}

Result<URLParts> checkEndpointURL(std::string_view endpoint, const EndpointPolicy& policy) {
  if (!policy.allowPrivate && !ascii::startsWithIgnoringCase(endpoint, "https://"))
    return fail("push endpoint is not an https URL");
  auto parts = splitURL(endpoint);
  if (!parts) return parts;
  // Applies even when private endpoints are allowed, which lifts only the https rule and the
  // address check below.
  if (!policy.hosts.allows(parts->host))
    return fail("push endpoint host " + parts->host + " is not one of the allowed push services");
  // Still needed after the allowlist, since a "*" entry lets address literals and localhost names
  // through.
  if (!policy.allowPrivate && isPrivateHost(*parts))
    return fail("push endpoint host " + parts->host + " is not a public address");
  return parts;
}

bool isPublicAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    return publicV4(ntohl(in->sin_addr.s_addr));
  }
  if (address->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  const std::uint8_t* b = in6->sin6_addr.s6_addr;
  if (auto embedded = publicEmbeddedV4(b)) return *embedded;
  if (b[0] == 0xff) return false;                                   // multicast
  // The mask keeps two bits of the second byte, so fe80 to febf all match, the whole /10.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;          // link-local
  // Dropping the lowest bit covers both fc and fd.
  if ((b[0] & 0xfe) == 0xfc) return false;                          // unique local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  return true;
}

}  // namespace sunup::push
