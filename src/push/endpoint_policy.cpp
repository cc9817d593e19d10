/*
 * Decides which push endpoints may be contacted, in two separate steps: the URL's scheme as text,
 * and a socket address by its range. The URL check does not look at the host, so the address has
 * to be tested on its own.
 */
#include "push/endpoint_policy.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/ascii.h"

namespace sunup::push {
namespace {

bool publicV4(std::uint32_t a) {  // host byte order
  // Compares the leading bits only: 0xac1f0001 and 0xac100000 both give 0xac1 when shifted right
  // by 20, so the first is in the /12 range. bits must be 1 to 32, as a shift by 32 is undefined.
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

}  // namespace

Result<void> checkEndpointURL(std::string_view endpoint, bool allowPrivate) {
  if (ascii::startsWithIgnoringCase(endpoint, "https://")) return {};
  if (allowPrivate && ascii::startsWithIgnoringCase(endpoint, "http://")) return {};
  return fail("push endpoint is not an https URL");
}

bool isPublicAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(address);
    // The socket address holds network byte order, while the ranges are written in host order.
    return publicV4(ntohl(in->sin_addr.s_addr));
  }
  // Families other than IPv4 and IPv6 count as not public.
  if (address->sa_family != AF_INET6) return false;
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
  const std::uint8_t* b = in6->sin6_addr.s6_addr;
  static const std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // An IPv4-mapped address is judged by the IPv4 address in its last four bytes; without this step
  // a mapped loopback address would match none of the tests below and count as public.
  if (std::memcmp(b, mappedPrefix, 12) == 0) {
    return publicV4((std::uint32_t(b[12]) << 24) | (b[13] << 16) | (b[14] << 8) | b[15]);
  }
  bool allZeroButLast = std::all_of(b, b + 15, [](std::uint8_t x) { return x == 0; });
  if (allZeroButLast && (b[15] == 0 || b[15] == 1)) return false;  // :: and ::1
  if (b[0] == 0xff) return false;                                   // multicast
  // The range is ten bits long, so only the top two bits of the second byte count: 0x9f & 0xc0 is
  // 0x80 and matches.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;          // link-local
  // The mask drops the lowest bit, so both 0xfc and 0xfd match.
  if ((b[0] & 0xfe) == 0xfc) return false;                          // unique local
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // documentation
  return true;
}

}  // namespace sunup::push
