/*
 * Checks that checkEnv reports required variables that are unset or empty, and reports nothing
 * once all are filled. It reads the real process environment, so the fixture saves and clears the
 * variables before each test and puts them back afterwards.
 */
#include "core/env_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>

namespace sunup {
namespace {

// Restores the five variables whatever the test did to them.
class EnvCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto key : envKeys) {
      std::string k(key);
      // The value is copied into the map before the variable is unset, since getenv's pointer may
      // not survive that. Variables that were unset get no entry, which lets TearDown tell them
      // from empty ones.
      if (const char* v = std::getenv(k.c_str())) saved_[k] = v;
      ::unsetenv(k.c_str());
    }
  }
  void TearDown() override {
    for (auto key : envKeys) {
      std::string k(key);
      if (auto it = saved_.find(k); it != saved_.end()) {
        ::setenv(k.c_str(), it->second.c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(EnvCheckTest, NamesUnsetAndEmptyVariablesInOrder) {
  auto err = checkEnv();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(),
            "missing env: GEMINI_API_KEY, MET_API_USER_AGENT, VAPID_SUBJECT, VAPID_PRIVATE_KEY_BASE64, "
            "VAPID_PUBLIC_KEY_BASE64");

  ::setenv("GEMINI_API_KEY", "k", 1);
  ::setenv("MET_API_USER_AGENT", "", 1);
  ::setenv("VAPID_SUBJECT", "a@b.c", 1);
  ::setenv("VAPID_PUBLIC_KEY_BASE64", "p", 1);
  err = checkEnv();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "missing env: MET_API_USER_AGENT, VAPID_PRIVATE_KEY_BASE64");

  ::setenv("MET_API_USER_AGENT", " ", 1);
  ::setenv("VAPID_PRIVATE_KEY_BASE64", "s", 1);
  // A single space is enough to count as set.
  EXPECT_FALSE(checkEnv().has_value());
}

}  // namespace
}  // namespace sunup
