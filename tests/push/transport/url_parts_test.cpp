// The one parse of a push endpoint, checked against Node's WHATWG URL: what
// it accepts, every later reader must read alike.
#include "push/transport/url_parts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "push/transport/endpoint_policy.h"
#include "push/transport/push_target.h"
#include "support/node_script.h"

namespace sunup::push {
namespace {

// Reads the URLs in one run of Node and returns one result per URL, in the order given, which
// callers rely on to match by index. A missing result list comes back as an empty array; the size
// check here records the failure but does not stop the caller, so callers assert the size again
// before indexing.
nlohmann::json nodeReadings(const std::vector<std::string>& urls) {
  auto out = testing::runNodeScript("tests/push/transport/url_parts_check.js", {{"urls", urls}});
  EXPECT_EQ(out.value("results", nlohmann::json::array()).size(), urls.size());
  return out.value("results", nlohmann::json::array());
}

// What Node must make of an endpoint the parse accepted.
void expectNodeAgrees(const URLParts& p, const nlohmann::json& node, const std::string& url) {
  // Being an ASSERT in a helper, this returns from the helper only: the caller goes on with its
  // next URL, and the fields of a refused reading are not looked at.
  ASSERT_TRUE(node.value("ok", false)) << url;
  EXPECT_EQ(node["origin"], p.audience()) << url;
  EXPECT_EQ(node["protocol"], p.scheme + ":") << url;
  // Node gives the host in lower case and keeps the brackets of an IPv6 address, so p.host must
  // hold "[::1]" and not "::1".
  EXPECT_EQ(node["hostname"], p.host) << url;
  // Node leaves the port empty when it is the scheme's default: https with :443 must set
  // defaultPort, and p.port counts only without it.
  EXPECT_EQ(node["port"], p.defaultPort ? "" : p.port) << url;
  EXPECT_EQ(node["pathAndQuery"], p.pathAndQuery) << url;
  EXPECT_EQ(node["hash"], "") << url;
  EXPECT_EQ(node["username"], "") << url;
  EXPECT_EQ(node["password"], "") << url;
}

// An accepted row is checked twice, against its own columns and against Node's reading. A refused
// row is checked for its reason alone: the parse may turn down what Node would take, but must not
// accept what Node reads differently.
TEST(URLPartsTest, EndpointTableAgreesWithNode) {
  struct Case {
    std::string url;
    std::string audience;  // empty: refused
    std::string refusal;   // a piece of the reason when refused
    std::string pathAndQuery = "";
  } cases[] = {
      // The browsers' push services, as their subscriptions look.
      {"https://fcm.googleapis.com/fcm/send/dXJsOnRva2Vu:APA91bH", "https://fcm.googleapis.com", "",
       "/fcm/send/dXJsOnRva2Vu:APA91bH"},
      {"https://updates.push.services.mozilla.com/wpush/v2/gAAAAABk-x_y", "https://updates.push.services.mozilla.com",
       "", "/wpush/v2/gAAAAABk-x_y"},
      {"https://web.push.apple.com/QGx0k1jY_5ad3wo", "https://web.push.apple.com", "", "/QGx0k1jY_5ad3wo"},
      {"https://wns2-par02p.notify.windows.com/w/?token=BQYAAABPS6Pn%2f0sal0z2V%2bM%3d",
       "https://wns2-par02p.notify.windows.com", "", "/w/?token=BQYAAABPS6Pn%2f0sal0z2V%2bM%3d"},
      // Accepted, in the forms every parser reads alike.
      {"HTTPS://Push.Example.NET/p", "https://push.example.net", "", "/p"},
      {"https://push.example.net:8443/p", "https://push.example.net:8443", "", "/p"},
      {"https://push.example.net:443/p", "https://push.example.net", "", "/p"},
      {"http://push.example:80/p", "http://push.example", "", "/p"},
      {"http://127.0.0.1:9000/push/3?x=y", "http://127.0.0.1:9000", "", "/push/3?x=y"},
      {"http://[::1]:9000/p", "http://[::1]:9000", "", "/p"},
      {"https://[2a00:1450:4009:81f::200a]/p", "https://[2a00:1450:4009:81f::200a]", "", "/p"},
      {"https://[64:ff9b::7f00:1]/", "https://[64:ff9b::7f00:1]", "", "/"},
      {"https://push.example.net", "https://push.example.net", "", "/"},
      {"https://push.example.net?x=1", "https://push.example.net", "", "/?x=1"},
      {"https://x.example/a/b;c=d/~e!$&()*+,=:@", "https://x.example", "", "/a/b;c=d/~e!$&()*+,=:@"},
      {"https://x.example/%41%2F.", "https://x.example", "", "/%41%2F."},
      {"https://xn--bcher-kva.example/p", "", "internationalised"},
      // Hosts other readers would see otherwise, or not at all.
      {"https://a|b/", "", "holds a character"},
      {R"(https://a","sub":"x/)", "", "holds a character"},
      {"https://a_b.example/p", "", "holds a character"},
      {"https://push.example\\evil.example/", "", "holds a character"},
      {"https://push.example.ne%74/w", "", "%-escape"},
      {"https://f%cd/", "", "%-escape"},
      {"https://[fe80::1%25eth0]/p", "", "%-escape"},
      {"https://0x7f.1/", "", "ends in a number"},
      {"https://2130706433/", "", "ends in a number"},
      {"https://1.2.3/", "", "ends in a number"},
      {"https://127.000.0.1/", "", "ends in a number"},
      {"https://1.2.3.4.5/", "", "ends in a number"},
      {"https://[0:0::1]/", "", "shortest form"},
      {"https://[::ffff:127.0.0.1]/", "", "shortest form"},
      {"https://[::1/", "", "unclosed"},
      {"https://a..b/p", "", "empty label"},
      {"https://push.example.net./p", "", "empty label"},
      {"https://:443/send", "", "no host"},
      {"https:///send", "", "no host"},
      {"https://user:pw@push.example/p", "", "userinfo"},
      {"https://a@127.0.0.1/p", "", "userinfo"},
      // Ports.
      {"https://push.example.net:0443/p", "", "port"},
      {"https://push.example.net:65536/p", "", "port"},
      {"https://push.example.net:/p", "", "port"},
      // Paths and queries a parser would rewrite.
      {"https://push.example.net/send/abc?x=1#f", "", "fragment"},
      {"https://push.example/a\"b", "", "rewrite"},
      {"https://push.example/a?b'c", "", "rewrite"},
      {"https://push.example/%zz", "", "not an escape"},
      {"https://push.example/a/../b", "", "segment"},
      {"https://push.example/a/%2E%2e/b", "", "segment"},
      {"https://push.example/p?", "", "empty query"},
      // Not an absolute http or https URL.
      {"https:push.example.net", "", "not an http or https URL"},
      {"ftp://push.example/x", "", "not an http or https URL"},
      {"https://push.ex ample/", "", "visible ASCII"},
      {"", "", "visible ASCII"},
  };
  std::vector<std::string> urls;
  // Refused URLs are sent along too, so that position i means the same row in cases and in node.
  for (const auto& c : cases) urls.push_back(c.url);
  const auto node = nodeReadings(urls);
  ASSERT_EQ(node.size(), urls.size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto parts = splitURL(c.url);
    if (c.audience.empty()) {
      ASSERT_FALSE(parts) << c.url << " read as " << parts->audience();
      EXPECT_NE(parts.error().message().find(c.refusal), std::string::npos) << c.url << ": " << parts.error().message();
      continue;
    }
    ASSERT_TRUE(parts) << c.url << ": " << parts.error().message();
    EXPECT_EQ(parts->audience(), c.audience) << c.url;
    EXPECT_EQ(parts->pathAndQuery, c.pathAndQuery) << c.url;
    expectNodeAgrees(*parts, node[i], c.url);
  }
}

// Endpoints made of the pieces that trip URL parsers up, at random.
std::string randomEndpoint(std::mt19937& rng) {
  static const std::vector<std::string> schemes = {"https://", "http://", "HTTPS://", "https:/", "https:", "hTtP://"};
  // Repeats weight the choice: the empty string is listed three times here and among the ports, so
  // half of the picks have no userinfo and three in ten no port. That leaves more endpoints the
  // parse can accept.
  static const std::vector<std::string> users = {"", "", "", "u@", "u:p@", "@"};
  static const std::vector<std::string> hosts = {
      "push.example", "Push.Example.NET", "a|b",        "push.example.ne%74", "f%cd",         "127.0.0.1",
      "0x7f.1",       "2130706433",       "1.2.3",      "[::1]",              "[64:ff9b::7f00:1]", "[0:0::1]",
      "[::ffff:1.2.3.4]", "xn--bcher-kva", "a..b",      "xn--bcher-kva8",     "ab--cd",       "",
      "a_b",          "localhost",        "10.0.0.1",   "x-y.z9",             "[fe80::1%25e]", "256.1.1.1",
      "a.b.c.d.e",    "[::1",             "1.2.3.4.",   "."};
  static const std::vector<std::string> ports = {"", "", "", ":443", ":0443", ":8443", ":", ":99999", ":80", ":1"};
  static const std::vector<std::string> paths = {"",     "/",     "/a",      "/%2e",  "/..",   "?q=1", "#f",
                                                 "/%41", "/a b",  "/\"",     "/'",    "@x",    ";",    "/a/./b",
                                                 "\\x",  "/%",    "/%zz",    "?",     "/a?b#", "//x",  "/~!$&"};
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  // Two path pieces are joined, which makes forms no single entry has: "/a" and "?q=1" give
  // "/a?q=1", "/a" and "/.." give "/a/..".
  std::string url = pick(schemes) + pick(users) + pick(hosts) + pick(ports) + pick(paths) + pick(paths);
  // Now and then one more byte anywhere.
  if (rng() % 4 == 0) url.insert(url.begin() + long(rng() % (url.size() + 1)), char(0x20 + rng() % 0x60));
  return url;
}

// Each accepted endpoint must name one host in its audience, its parts and its push target, read
// back to itself, and, for a sample, read the same in Node. Refused ones are skipped, since being
// stricter is allowed.
TEST(URLPartsTest, AcceptedEndpointsNameTheHostTheyConnectTo) {
  std::mt19937 rng(20270101);
  const EndpointPolicy any{true, {}};
  std::vector<std::string> accepted;
  std::vector<URLParts> acceptedParts;
  for (int i = 0; i < 20000; ++i) {
    const std::string url = randomEndpoint(rng);
    auto parts = checkEndpointURL(url, any);
    if (!parts) continue;
    // An audience, whose host is the one connected to and verified.
    const std::string audience = parts->audience();
    ASSERT_TRUE(audience.starts_with(parts->scheme + "://")) << url;
    std::string audienceHost = audience.substr(parts->scheme.size() + 3);
    if (!parts->defaultPort) audienceHost.resize(audienceHost.size() - parts->port.size() - 1);
    const PushTarget target = pushTargetOf(*parts);
    EXPECT_EQ(audienceHost, parts->host) << url;
    // The target's host has no brackets, unlike the one in the audience: "[::1]" is 5 characters,
    // and substr(1, 3) gives "::1".
    EXPECT_EQ(audienceHost.starts_with('[') ? audienceHost.substr(1, audienceHost.size() - 2) : audienceHost,
              target.host)
        << url;
    EXPECT_EQ(target.authority, parts->authority()) << url;
    // The audience and path read back as the same endpoint.
    auto again = splitURL(audience + parts->pathAndQuery);
    ASSERT_TRUE(again) << url << ": " << again.error().message();
    EXPECT_EQ(again->audience(), audience) << url;
    EXPECT_EQ(again->pathAndQuery, parts->pathAndQuery) << url;
    // The checks above run for each accepted endpoint, but at most 3000 go to Node, which bounds
    // the size of its run. An endpoint equal to the one just kept is passed over.
    if (accepted.size() < 3000 && (accepted.empty() || accepted.back() != url)) {
      accepted.push_back(url);
      // Grows in step with accepted, so that one index serves both lists and Node's results.
      acceptedParts.push_back(*parts);
    }
  }
  ASSERT_GT(accepted.size(), 100u) << "the generator makes too few usable endpoints to say much";
  const auto node = nodeReadings(accepted);
  ASSERT_EQ(node.size(), accepted.size());
  for (std::size_t i = 0; i < accepted.size(); ++i) expectNodeAgrees(acceptedParts[i], node[i], accepted[i]);
}

}  // namespace
}  // namespace sunup::push
