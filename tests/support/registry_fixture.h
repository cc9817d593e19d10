#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/locations.h"
#include "core/log.h"
#include "core/state.h"
#include "push/subscription.h"
#include "push/uuid7.h"
#include "storage/database.h"
#include "support/temp_dir.h"

namespace sunup::testing {

// RFC 8291 appendix A: the user agent's public key and auth secret.
inline constexpr const char* kP256dh =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
inline constexpr const char* kAuth = "BTBZMqHH6r4Tts7J_aSIgg";

inline push::PushSubscription validSubscription(std::string endpoint = "https://push.example/send/1") {
  return {std::move(endpoint), kAuth, kP256dh};
}

inline push::UpdateSubscription body(std::optional<std::vector<std::string>> locations,
                                     std::optional<std::vector<std::string>> remove = std::nullopt,
                                     std::string endpoint = "https://push.example/send/1") {
  return {validSubscription(std::move(endpoint)), std::move(locations), std::move(remove)};
}

// A service state with a fresh database, the catalogue and its empty index
// lists, and every log line caught.
class RegistryFixture : public ::testing::Test {
 protected:
  RegistryFixture() : state(nullptr) {
    state.db = storage::Database::open(uri()).value();
    state.locations = supportedLocations();
    for (const auto& [key, loc] : state.locations) state.subscriptions[key] = {};
    log::setSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(logMutex);
      logLines.emplace_back(line);
    });
  }
  ~RegistryFixture() override { log::setSinkForTesting(nullptr); }

  std::string uri() const { return "file:" + dir.file("data.sqlite"); }

  std::map<std::string, storage::SubscriptionRow> rows() {
    std::map<std::string, storage::SubscriptionRow> out;
    auto scanned = state.db->scanSubscriptions().value();
    for (auto& row : scanned) out[row.id] = row;
    return out;
  }

  // The ids indexed under `key`, in list order.
  std::vector<std::string> indexed(const std::string& key) {
    std::lock_guard lock(state.subscriptionsMutex);
    std::vector<std::string> ids;
    auto it = state.subscriptions.find(key);
    if (it != state.subscriptions.end())
      for (const auto& reg : it->second) ids.push_back(push::registrationIdText(reg->ID));
    return ids;
  }

  std::vector<std::string> logged() {
    std::lock_guard lock(logMutex);
    return logLines;
  }

  TempDir dir;
  State state;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

}  // namespace sunup::testing
