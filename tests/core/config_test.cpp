/*
 * Checks how readConfig turns environment variables into settings, without touching the real
 * environment. Each test fills a map, usually a copy of kComplete with a few entries changed, and
 * passes it in through lookupIn. The tests pin which variables are required, the defaults, the
 * accepted ranges and the wording of errors.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <map>

namespace sunup {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The lookup refers to `env` instead of copying it, so the map must outlive each call made through
// it. A temporary, as in lookupIn({}), lasts until the end of the full expression and so through
// readConfig. Env's std::less<> lets find take the string_view directly.
EnvLookup lookupIn(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// The five required variables and nothing else, so a test that adds one setting sees the effect of
// that setting alone.
const Env kComplete = {{"GEMINI_API_KEY", "k"},
                       {"MET_API_USER_AGENT", "ua"},
                       {"VAPID_SUBJECT", "a@b.c"},
                       {"VAPID_PRIVATE_KEY_BASE64", "s"},
                       {"VAPID_PUBLIC_KEY_BASE64", "p"}};

TEST(ConfigTest, NamesUnsetAndEmptyVariablesInOrder) {
  auto config = readConfig(lookupIn({}));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "missing env: GEMINI_API_KEY, MET_API_USER_AGENT, VAPID_SUBJECT, VAPID_PRIVATE_KEY_BASE64, "
            "VAPID_PUBLIC_KEY_BASE64");

  // One variable is empty and another is absent; both are reported as missing, in the same fixed
  // order as above.
  Env partial = {{"GEMINI_API_KEY", "k"},
                 {"MET_API_USER_AGENT", ""},
                 {"VAPID_SUBJECT", "a@b.c"},
                 {"VAPID_PUBLIC_KEY_BASE64", "p"}};
  config = readConfig(lookupIn(partial));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "missing env: MET_API_USER_AGENT, VAPID_PRIVATE_KEY_BASE64");

  // Only an empty value counts as missing: a single space is accepted.
  Env blank = kComplete;
  blank["MET_API_USER_AGENT"] = " ";
  EXPECT_TRUE(readConfig(lookupIn(blank)));
}

TEST(ConfigTest, ReadsEveryValue) {
  Env env = kComplete;
  env["MET_API_BASE_URL"] = "http://127.0.0.1:1";
  env["GOOGLE_GEMINI_BASE_URL"] = "http://127.0.0.1:2";
  // This setting is a bare host, so the IPv6 address has no brackets, unlike in
  // ADMIN_LISTEN_ADDRESS.
  env["HTTP_LISTEN_ADDRESS"] = "::1";
  auto config = readConfig(lookupIn(env));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->geminiAPIKey, "k");
  EXPECT_EQ(config->metAPIUserAgent, "ua");
  EXPECT_EQ(config->vapidSubject, "a@b.c");
  EXPECT_EQ(config->vapidPrivateKey, "s");
  EXPECT_EQ(config->vapidPublicKey, "p");
  EXPECT_EQ(config->metAPIBaseURL, "http://127.0.0.1:1");
  EXPECT_EQ(config->geminiBaseURL, "http://127.0.0.1:2");
  EXPECT_EQ(config->httpListenAddress, "::1");
  EXPECT_FALSE(config->allowPrivatePushEndpoints);
}

TEST(ConfigTest, PrivatePushEndpointsOnlyForOne) {
  // The first entry fixes the element type that the bare braces after it convert to. "true" is
  // among the values that leave the setting off.
  for (const auto& [value, want] : {std::pair{"1", true}, {"0", false}, {"true", false}, {"", false}}) {
    Env env = kComplete;
    env["PUSH_ALLOW_PRIVATE_ENDPOINTS"] = value;
    EXPECT_EQ(readConfig(lookupIn(env))->allowPrivatePushEndpoints, want) << value;
  }
}

// The burst is a whole number from 1, while the rate may be a fraction but must be finite and
// above zero. The registration limit may be 0 and must be written in plain digits: 10000000
// passes, 1e7 does not. The lease runs from 3 to 600 whole seconds, with 2 and 601 refused.
TEST(ConfigTest, NumberSettings) {
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  } cases[] = {
      {"REGISTRATION_BURST", "1", true},       {"REGISTRATION_BURST", "500", true},
      {"REGISTRATION_BURST", "0", false},      {"REGISTRATION_BURST", "2.5", false},
      {"REGISTRATION_BURST", "-3", false},     {"REGISTRATION_RATE", "0.25", true},
      {"REGISTRATION_RATE", "3", true},        {"REGISTRATION_RATE", "0", false},
      {"REGISTRATION_RATE", "-1", false},      {"REGISTRATION_RATE", "inf", false},
      {"REGISTRATION_RATE", "nan", false},     {"REGISTRATION_RATE", "1/s", false},
      {"MAX_REGISTRATIONS", "0", true},        {"MAX_REGISTRATIONS", "10000000", true},
      {"MAX_REGISTRATIONS", "1e7", false},     {"MAX_REGISTRATIONS", "-1", false},
      {"CLAIM_LEASE_SECONDS", "3", true},      {"CLAIM_LEASE_SECONDS", "600", true},
      {"CLAIM_LEASE_SECONDS", "2", false},     {"CLAIM_LEASE_SECONDS", "601", false},
      {"CLAIM_LEASE_SECONDS", "4.5", false},   {"CLAIM_LEASE_SECONDS", "30s", false},
  };
  for (const auto& c : cases) {
    Env env = kComplete;
    env[c.name] = c.value;
    auto config = readConfig(lookupIn(env));
    // Ends the test on a mismatch, so error() below is reached only for a config that failed.
    ASSERT_EQ(config.has_value(), c.ok) << c.name << "=" << c.value;
    if (!c.ok) {
      // rfind with position 0 matches only at the start. The message must begin with, for example,
      // invalid CLAIM_LEASE_SECONDS "601": and the reason after it is left open.
      EXPECT_EQ(config.error().message().rfind(std::string("invalid ") + c.name + " \"" + c.value + "\": ", 0), 0u)
          << config.error().message();
    }
  }
  auto defaults = readConfig(lookupIn(kComplete)).value();
  EXPECT_EQ(defaults.registrationBurst, 20);
  EXPECT_EQ(defaults.registrationRate, 1);
  EXPECT_EQ(defaults.maxRegistrations, 10'000'000u);
  EXPECT_EQ(defaults.claimLease, std::chrono::seconds(30));
  // Each value differs from its default, so a variable that was not read would show. 0.5 is exact
  // in binary, which makes the plain comparison of the rate sound.
  Env set = kComplete;
  set["REGISTRATION_BURST"] = "5";
  set["REGISTRATION_RATE"] = "0.5";
  set["MAX_REGISTRATIONS"] = "7";
  set["CLAIM_LEASE_SECONDS"] = "4";
  auto read = readConfig(lookupIn(set)).value();
  EXPECT_EQ(read.registrationBurst, 5);
  EXPECT_EQ(read.registrationRate, 0.5);
  EXPECT_EQ(read.maxRegistrations, 7u);
  EXPECT_EQ(read.claimLease, std::chrono::seconds(4));
}

// The address is host:port, with an IPv6 host in brackets that are stripped from the result. Ports
// run from 0 to 65535 in digits only, so "+80" is refused. No colon gives "missing port", while a
// colon with nothing after it gives an invalid port "".
TEST(ConfigTest, AdminListenAddress) {
  struct Case {
    const char* value;
    const char* host;  // null: refused
    int port;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464, nullptr},
      {"[::1]:9464", "::1", 9464, nullptr},
      {"127.0.0.1:0", "127.0.0.1", 0, nullptr},
      {"[::]:65535", "::", 65535, nullptr},
      {"127.0.0.1", nullptr, 0, "missing port"},
      {"127.0.0.1:", nullptr, 0, "invalid port \"\""},
      {":9464", nullptr, 0, "missing host"},
      {"[]:9464", nullptr, 0, "missing host"},
      {"::1:9464", nullptr, 0, "an IPv6 address needs brackets"},
      {"[::1]9464", nullptr, 0, "missing port"},
      {"[::1:9464", nullptr, 0, "missing \"]\""},
      {"127.0.0.1:65536", nullptr, 0, "invalid port \"65536\""},
      {"127.0.0.1:-1", nullptr, 0, "invalid port \"-1\""},
      {"127.0.0.1:94x", nullptr, 0, "invalid port \"94x\""},
      {"127.0.0.1:+80", nullptr, 0, "invalid port \"+80\""},
  };
  for (const Case& c : cases) {
    Env env = kComplete;
    env["ADMIN_LISTEN_ADDRESS"] = c.value;
    auto config = readConfig(lookupIn(env));
    // A null host marks a row that must be refused, with the whole message compared.
    if (c.host == nullptr) {
      ASSERT_FALSE(config) << c.value;
      EXPECT_EQ(config.error().message(),
                std::string("invalid ADMIN_LISTEN_ADDRESS \"") + c.value + "\": " + c.error);
      continue;
    }
    // error() is evaluated only when the assertion fails, because googletest skips the streamed
    // part on success.
    ASSERT_TRUE(config) << c.value << ": " << config.error().message();
    ASSERT_TRUE(config->adminListenAddress) << c.value;
    EXPECT_EQ(config->adminListenAddress->host, c.host) << c.value;
    EXPECT_EQ(config->adminListenAddress->port, c.port) << c.value;
  }

  // Unset or empty: no admin listener at all.
  EXPECT_FALSE(readConfig(lookupIn(kComplete))->adminListenAddress);
  Env empty = kComplete;
  empty["ADMIN_LISTEN_ADDRESS"] = "";
  EXPECT_FALSE(readConfig(lookupIn(empty))->adminListenAddress);
}

}  // namespace
}  // namespace sunup
