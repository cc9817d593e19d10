// How endpoints are taken apart, and what a bound per push service counts by.
#include <gtest/gtest.h>

#include "push/transport/push_target.h"

namespace sunup::push {
namespace {

TEST(PushTargetTest, OriginOfIsTheSchemeAndAuthorityAsWritten) {
  struct Case {
    std::string url;
    std::string origin;
  };
  const std::vector<Case> cases = {
      {"https://fcm.googleapis.com/fcm/send/abc", "https://fcm.googleapis.com"},
      {"https://push.example:8443/p/1?x=/y", "https://push.example:8443"},
      {"https://[::1]:9/a", "https://[::1]:9"},
      {"http://127.0.0.1:5000?q", "http://127.0.0.1:5000"},
      {"https://host#frag/x", "https://host"},
      {"https://host", "https://host"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(originOf(c.url), c.origin) << c.url;
}

}  // namespace
}  // namespace sunup::push
