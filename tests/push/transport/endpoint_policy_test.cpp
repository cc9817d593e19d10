/*
 * Checks which push endpoints may be contacted. One part classifies socket addresses as public or
 * not; the other checks endpoint URLs against a policy made of a flag that allows private
 * endpoints and a list of hosts. The flag admits plain http and non-public addresses, while the
 * list, when there is one, applies whatever the flag says. fromSettings builds such a policy from
 * text and returns an error for a malformed entry.
 */
#include "push/transport/endpoint_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace sunup::push {
namespace {

// A colon selects IPv6, which includes the mapped ::ffff: forms. The storage starts zeroed, so
// text that fails to parse would be judged as the unspecified address, which is not public; the
// checks on inet_pton keep a mistyped row from passing that way.
bool publicText(const std::string& text) {
  sockaddr_storage ss{};
  if (text.find(':') != std::string::npos) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    in6->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    in->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
  }
  return isPublicAddress(reinterpret_cast<sockaddr*>(&ss));
}

TEST(EndpointPolicyTest, RefusesAddressesOutsideThePublicInternet) {
  struct Case {
    std::string address;
    bool isPublic;
  } cases[] = {
      {"142.250.180.10", true}, {"17.57.146.20", true},  {"8.8.8.8", true},
      {"127.0.0.1", false},     {"127.255.0.9", false},  {"10.1.2.3", false},
      {"172.16.0.1", false},    {"172.31.255.255", false}, {"172.32.0.1", true},
      {"192.168.1.1", false},   {"169.254.169.254", false}, {"100.64.0.1", false},
      {"0.0.0.0", false},       {"224.0.0.251", false},  {"255.255.255.255", false},
      {"2a00:1450:4009:81f::200a", true},
      {"::1", false},           {"::", false},           {"fe80::1", false},
      {"fd00::1", false},       {"ff02::1", false},      {"::ffff:127.0.0.1", false},
      {"::ffff:8.8.8.8", true}, {"2001:db8::1", false},
      // IPv4-compatible, NAT64 and 6to4 forms stand for their IPv4 address.
      {"::7f00:1", false},      {"::808:808", true},
      {"64:ff9b::7f00:1", false}, {"64:ff9b::a00:1", false}, {"64:ff9b::a9fe:a9fe", false},
      {"64:ff9b::808:808", true}, {"64:ff9b:1::7f00:1", false}, {"64:ff9b:1:7f00:1::", false},
      {"64:ff9b:1:808:8:800:808:808", true},
      {"2002:7f00:1::1", false}, {"2002:c0a8:101::1", false}, {"2002:808:808::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(publicText(c.address), c.isPublic) << c.address;
}

TEST(EndpointPolicyTest, OnlyHTTPSUnlessPrivateEndpointsAreAllowed) {
  // An empty host list sets no limit, so these two policies differ only in the flag.
  const EndpointPolicy strict{false, {}}, lenient{true, {}};
  EXPECT_TRUE(checkEndpointURL("https://fcm.googleapis.com/fcm/send/x", strict).has_value());
  EXPECT_TRUE(checkEndpointURL("HTTPS://push.example/x", strict).has_value());
  EXPECT_FALSE(checkEndpointURL("http://push.example/x", strict).has_value());
  EXPECT_TRUE(checkEndpointURL("http://127.0.0.1:8080/push/1", lenient).has_value());
  // Allowing private endpoints adds http, not other schemes.
  EXPECT_FALSE(checkEndpointURL("file:///etc/passwd", lenient).has_value());
  EXPECT_FALSE(checkEndpointURL("", strict).has_value());
  EXPECT_EQ(checkEndpointURL("ftp://x", strict).error().message(), "push endpoint is not an https URL");
  for (const char* literal : {"https://127.0.0.1/p", "https://[64:ff9b::7f00:1]/p", "https://[2002:a00:1::]/p",
                              "https://localhost/p", "https://a.localhost/p"}) {
    auto refused = checkEndpointURL(literal, strict);
    ASSERT_FALSE(refused) << literal;
    EXPECT_NE(refused.error().message().find("is not a public address"), std::string::npos) << literal;
    EXPECT_TRUE(checkEndpointURL(literal, lenient)) << literal;
  }
}

TEST(EndpointPolicyTest, AllowlistOfPushServiceHosts) {
  // With private endpoints refused, an empty setting means the built-in list of browser push
  // services, not an empty one.
  auto browsers = EndpointPolicy::fromSettings(false, "").value();
  EXPECT_EQ(browsers.hosts.text(),
            "fcm.googleapis.com,updates.push.services.mozilla.com,web.push.apple.com,*.notify.windows.com");
  struct Case {
    std::string endpoint;
    bool allowed;
  } cases[] = {
      {"https://fcm.googleapis.com/fcm/send/abc:APA91b", true},
      {"https://FCM.googleapis.com/wp/abc", true},
      {"https://updates.push.services.mozilla.com/wpush/v2/gAAAAA", true},
      {"https://web.push.apple.com/QGx0k1", true},
      {"https://wns2-par02p.notify.windows.com/w/?token=BQYAAAB", true},
      {"https://db3.notify.windows.com/?token=AgUAAADC", true},
      {"https://notify.windows.com/w/", false},
      {"https://evilnotify.windows.com/w/", false},
      {"https://fcm.googleapis.com.evil.example/x", false},
      {"https://googleapis.com/x", false},
      {"https://push.example.net/x", false},
      {"http://fcm.googleapis.com/fcm/send/abc", false},
  };
  // Hosts are compared whole and without regard to case. A wildcard needs at least one label
  // before its dot, so db3.notify.windows.com matches while notify.windows.com and
  // evilnotify.windows.com do not.
  for (const auto& c : cases) {
    auto checked = checkEndpointURL(c.endpoint, browsers);
    EXPECT_EQ(checked.has_value(), c.allowed) << c.endpoint;
    // The http row names a listed host and fails on its scheme, so the message about the list is
    // not expected there.
    if (!c.allowed && c.endpoint.starts_with("https")) {
      EXPECT_NE(checked.error().message().find("is not one of the allowed push services"), std::string::npos)
          << checked.error().message();
    }
  }
  // Private endpoints allowed and no list: any host, as tests and the demo
  // need; a list given applies with them too.
  EXPECT_TRUE(EndpointPolicy::fromSettings(true, "").value().hosts.any());
  auto own = EndpointPolicy::fromSettings(true, "https://push.internal, 127.0.0.1 *.push.example").value();
  EXPECT_EQ(own.hosts.text(), "push.internal,127.0.0.1,*.push.example");
  EXPECT_TRUE(checkEndpointURL("http://127.0.0.1:8080/p", own));
  EXPECT_TRUE(checkEndpointURL("https://a.push.example/p", own));
  EXPECT_FALSE(checkEndpointURL("http://127.0.0.2:8080/p", own));
  // A lone * lifts the host limit even when private endpoints are refused.
  EXPECT_TRUE(EndpointPolicy::fromSettings(false, "*").value().hosts.any());
  EXPECT_TRUE(checkEndpointURL("https://push.example.net/x", EndpointPolicy::fromSettings(false, "*").value()));
}

TEST(EndpointPolicyTest, AllowlistSettingIsCheckedAtStart) {
  for (const char* text : {"fcm.googleapis.com:443", "https://x/y", "http://x", "*.", "*x.example", "a|b",
                           "push.ex%61mple", "[::1]", "*.*.example", ".example"}) {
    auto policy = EndpointPolicy::fromSettings(false, text);
    ASSERT_FALSE(policy) << text;
    // rfind with position 0 matches only at the start, so the message must begin with the
    // setting's name and the rejected text.
    EXPECT_EQ(policy.error().message().rfind(std::string("invalid PUSH_ALLOWED_ORIGINS \"") + text + "\": ", 0), 0u)
        << policy.error().message();
  }
}

}  // namespace
}  // namespace sunup::push
