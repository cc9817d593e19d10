#include "core/config.h"

#include <gtest/gtest.h>

#include <map>

namespace sunup {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup lookupIn(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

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

  Env partial = {{"GEMINI_API_KEY", "k"},
                 {"MET_API_USER_AGENT", ""},
                 {"VAPID_SUBJECT", "a@b.c"},
                 {"VAPID_PUBLIC_KEY_BASE64", "p"}};
  config = readConfig(lookupIn(partial));
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(), "missing env: MET_API_USER_AGENT, VAPID_PRIVATE_KEY_BASE64");

  Env blank = kComplete;
  blank["MET_API_USER_AGENT"] = " ";
  EXPECT_TRUE(readConfig(lookupIn(blank)));
}

TEST(ConfigTest, ReadsEveryValue) {
  Env env = kComplete;
  env["MET_API_BASE_URL"] = "http://127.0.0.1:1";
  env["GOOGLE_GEMINI_BASE_URL"] = "http://127.0.0.1:2";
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
  for (const auto& [value, want] : {std::pair{"1", true}, {"0", false}, {"true", false}, {"", false}}) {
    Env env = kComplete;
    env["PUSH_ALLOW_PRIVATE_ENDPOINTS"] = value;
    EXPECT_EQ(readConfig(lookupIn(env))->allowPrivatePushEndpoints, want) << value;
  }
}

}  // namespace
}  // namespace sunup
