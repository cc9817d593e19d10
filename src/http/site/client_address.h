#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/server/message.h"

namespace sunup::http {

// The proxies whose X-Forwarded-For is believed: addresses or networks.
class TrustedProxies {
 public:
  // None.
  TrustedProxies() = default;
  // Entries separated by commas or white space: "10.0.0.1", "::1",
  // "10.0.0.0/8", "fd00::/8". Fails naming the first entry that is none.
  static Result<TrustedProxies> parse(std::string_view text);

  // `address` in numeric form ("127.0.0.1", "::1").
  bool contains(std::string_view address) const;
  bool empty() const { return networks_.empty(); }

 private:
  struct Network {
    bool v6 = false;
    std::array<std::uint8_t, 16> bytes{};
    unsigned prefix = 0;
  };
  std::vector<Network> networks_;
};

// Whom a request is counted against: the peer's address or, when the peer
// is a trusted proxy, the nearest address in X-Forwarded-For that is not one
// (read from the right, as each proxy appends the address it was reached
// from; the entries to its left are the client's own claims). IPv6 clients
// count by their /64, which one subscriber line gets whole. "" when the peer
// is unknown.
std::string clientKey(const Request& request, const TrustedProxies& proxies);

}  // namespace sunup::http
