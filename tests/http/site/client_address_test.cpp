/*
 * Checks which client a request is counted against. The first test parses lists of proxy addresses
 * and networks and asks them about single addresses; the second passes a peer and an optional
 * X-Forwarded-For value to clientKey and compares the resulting key.
 */
#include "http/site/client_address.h"

#include <gtest/gtest.h>

namespace sunup::http {
namespace {

TEST(ClientAddressTest, TrustedProxiesAreAddressesOrNetworks) {
  // Commas, spaces and tabs all separate entries. fd00::/8 compares only the first eight bits, so
  // fd12::7 is inside and fe80::1 is not.
  auto proxies = TrustedProxies::parse("127.0.0.1, 10.1.0.0/16 fd00::/8\t::1").value();
  struct Case {
    const char* address;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", true},  {"127.0.0.2", false}, {"10.1.200.3", true}, {"10.2.0.1", false},
      {"fd12::7", true},    {"fe80::1", false},   {"::1", true},       {"::ffff:127.0.0.1", true},
      {"not an ip", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(proxies.contains(c.address), c.trusted) << c.address;
  EXPECT_TRUE(TrustedProxies::parse("").value().empty());
  EXPECT_TRUE(TrustedProxies::parse("0.0.0.0/0").value().contains("8.8.8.8"));
  // A prefix need not end on a byte: 10 and 11 differ only in the eighth bit, which /7 leaves out.
  EXPECT_TRUE(TrustedProxies::parse("10.0.0.0/7").value().contains("11.255.0.1"));
  for (const char* bad : {"localhost", "10.0.0.0/33", "::/129", "10.0.0.1/", "10.0.0.0/x", "1.2.3"}) {
    auto refused = TrustedProxies::parse(bad);
    ASSERT_FALSE(refused) << bad;
    // rfind from position 0 returns 0 only when the message starts with this text.
    EXPECT_EQ(refused.error().message().rfind(std::string("invalid entry \"") + bad + "\"", 0), 0u)
        << refused.error().message();
  }
}

TEST(ClientAddressTest, CountsThePeerOrTheNearestUntrustedForwardedHop) {
  const auto proxies = TrustedProxies::parse("127.0.0.1 10.0.0.0/8").value();
  struct Case {
    const char* name;
    std::string peer;
    std::optional<std::string> forwarded;
    std::string key;
  } cases[] = {
      {"no proxy", "203.0.113.9", std::nullopt, "203.0.113.9"},
      {"untrusted peer's claim ignored", "203.0.113.9", "198.51.100.1", "203.0.113.9"},
      {"trusted proxy, one hop", "127.0.0.1", "198.51.100.1", "198.51.100.1"},
      {"client's own claim left of the real hop", "127.0.0.1", "1.2.3.4, 198.51.100.1", "198.51.100.1"},
      {"two trusted proxies", "127.0.0.1", "198.51.100.1, 10.0.0.5", "198.51.100.1"},
      {"all trusted", "127.0.0.1", "10.0.0.5", "10.0.0.5"},
      {"a port on the hop", "127.0.0.1", "198.51.100.1:4711", "198.51.100.1"},
      {"bracketed IPv6 with port", "127.0.0.1", "[2001:db8:1:2:3::9]:4711", "2001:db8:1:2::/64"},
      {"garbage hop: the proxy itself", "127.0.0.1", "unknown", "127.0.0.1"},
      {"garbage further left stops there", "127.0.0.1", "x, 10.0.0.5", "10.0.0.5"},
      {"trusted proxy without the header", "127.0.0.1", std::nullopt, "127.0.0.1"},
      {"IPv6 peers count by /64", "2001:db8:aa:bb:1:2:3:4", std::nullopt, "2001:db8:aa:bb::/64"},
      {"unknown peer", "", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    Request r;
    r.peer = c.peer;
    if (c.forwarded) r.headers["x-forwarded-for"] = *c.forwarded;
    EXPECT_EQ(clientKey(r, proxies), c.key) << c.name;
  }
}

}  // namespace
}  // namespace sunup::http
