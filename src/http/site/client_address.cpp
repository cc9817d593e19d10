/*
 * Works out the key a request is counted under, from the peer address and the X-Forwarded-For
 * header. TrustedProxies::parse turns the configured list into networks, and clientKey asks
 * contains() at each hop whether to look one step further back. Addresses from the list, the peer
 * and the header all go through numeric(), so they compare in the same form.
 */
#include "http/site/client_address.h"

#include <boost/asio/ip/address.hpp>

#include <charconv>
#include <optional>

#include "core/log.h"
#include "core/strings.h"

namespace sunup::http {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> numeric(std::string_view text) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// An X-Forwarded-For entry: an address, "v4:port" or "[v6]:port".
std::optional<ip::address> forwardedAddress(std::string_view entry) {
  while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
  while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    return numeric(entry.substr(1, close - 1));
  }
  if (entry.find(':') == entry.rfind(':') && entry.find('.') != std::string_view::npos)
    entry = entry.substr(0, entry.find(':'));
  return numeric(entry);
}

// IPv4 fills the first four bytes and leaves the rest zero, so callers must compare the family as
// well as the bytes.
std::array<std::uint8_t, 16> bytesOf(const ip::address& a) {
  std::array<std::uint8_t, 16> out{};
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), out.begin());
  } else {
    out = a.to_v6().to_bytes();
  }
  return out;
}

// Zeroes the lower eight bytes of an IPv6 address: 2001:db8:1:2:3:4:5:6 gives "2001:db8:1:2::/64".
std::string keyOf(const ip::address& a) {
  if (a.is_v4()) return a.to_string();
  auto b = a.to_v6().to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return ip::address_v6(b).to_string() + "/64";
}

}  // namespace

Result<TrustedProxies> TrustedProxies::parse(std::string_view text) {
  TrustedProxies out;
  for (std::string_view entry : strings::splitList(text)) {
    auto slash = entry.find('/');
    auto address = numeric(entry.substr(0, slash));
    Network n;
    if (address) {
      n.v6 = address->is_v6();
      n.bytes = bytesOf(*address);
      n.prefix = n.v6 ? 128 : 32;
    }
    if (address && slash != std::string_view::npos) {
      std::string_view bits = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n.prefix);
      if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || n.prefix > (n.v6 ? 128u : 32u))
        address.reset();
    }
    if (!address) return fail("invalid entry " + log::quote(entry) + ": not an address or address/prefix");
    out.networks_.push_back(n);
  }
  return out;
}

bool TrustedProxies::contains(std::string_view text) const {
  auto address = numeric(text);
  if (!address) return false;
  const auto bytes = bytesOf(*address);
  for (const auto& n : networks_) {
    if (n.v6 != address->is_v6()) continue;
    unsigned whole = n.prefix / 8, rest = n.prefix % 8;
    if (!std::equal(bytes.begin(), bytes.begin() + whole, n.bytes.begin())) continue;
    std::uint8_t mask = std::uint8_t(0xff00 >> rest);
    if (rest == 0 || (bytes[whole] & mask) == (n.bytes[whole] & mask)) return true;
  }
  return false;
}

std::string clientKey(const Request& request, const TrustedProxies& proxies) {
  auto peer = numeric(request.peer);
  if (!peer) return {};
  ip::address client = *peer;
  auto header = request.headers.find("x-forwarded-for");
  if (header != request.headers.end() && proxies.contains(client.to_string())) {
    std::string_view hops = header->second;
    while (!hops.empty()) {
      std::size_t comma = hops.rfind(',');
      std::string_view entry = comma == std::string_view::npos ? hops : hops.substr(comma + 1);
      hops = comma == std::string_view::npos ? std::string_view() : hops.substr(0, comma);
      auto hop = forwardedAddress(entry);
      if (!hop) break;  // what a trusted proxy was given but could not vouch for
      client = *hop;
      if (!proxies.contains(client.to_string())) break;
    }
  }
  return keyOf(client);
}

}  // namespace sunup::http
