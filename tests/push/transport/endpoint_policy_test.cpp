#include "push/transport/endpoint_policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace sunup::push {
namespace {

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
  };
  for (const auto& c : cases) EXPECT_EQ(publicText(c.address), c.isPublic) << c.address;
}

TEST(EndpointPolicyTest, OnlyHTTPSUnlessPrivateEndpointsAreAllowed) {
  EXPECT_TRUE(checkEndpointURL("https://fcm.googleapis.com/fcm/send/x", false).has_value());
  EXPECT_TRUE(checkEndpointURL("HTTPS://push.example/x", false).has_value());
  EXPECT_FALSE(checkEndpointURL("http://push.example/x", false).has_value());
  EXPECT_TRUE(checkEndpointURL("http://127.0.0.1:8080/push/1", true).has_value());
  EXPECT_FALSE(checkEndpointURL("file:///etc/passwd", true).has_value());
  EXPECT_FALSE(checkEndpointURL("", false).has_value());
  EXPECT_EQ(checkEndpointURL("ftp://x", false).error().message(), "push endpoint is not an https URL");
}


}  // namespace
}  // namespace sunup::push
