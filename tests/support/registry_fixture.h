/*
 * Sets up registry tests: a Registry over a SQLite file in a temporary directory and the supported
 * locations, with log lines diverted into logLines. The free functions build subscriptions,
 * registrations and updates from one fixed set of browser keys, so tests need to vary only the
 * endpoint, id and locations. Results can then be checked from three sides: rows() for the
 * database, indexed() for the registry and logged() for the log.
 */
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
#include "push/registry/registry.h"
#include "push/registry/subscription.h"
#include "push/registry/subscription_check.h"
#include "push/registry/uuid7.h"
#include "storage/open_database.h"
#include "support/temp_dir.h"

namespace sunup::testing {

// RFC 8291 appendix A: the user agent's public key and auth secret.
inline constexpr const char* kP256dh =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
inline constexpr const char* kAuth = "BTBZMqHH6r4Tts7J_aSIgg";

// The order is endpoint, auth, p256dh. Both keys are plain strings, so swapping them would still
// compile.
inline push::PushSubscription validSubscription(std::string endpoint = "https://push.example/send/1") {
  return {std::move(endpoint), kAuth, kP256dh};
}

// A registration of validSubscription(endpoint) outside any registry, for
// the sender and the answer's writer.
inline push::RegistrationPtr validRegistration(std::string_view endpoint = "https://push.example/send/1",
                                               push::LocationList locations = std::nullopt,
                                               const push::RegistrationId& id = {}) {
  // Without an `id` argument each registration gets the same value-initialised id, so a test that
  // tells them apart by id must pass its own.
  return push::RegisteredSubscription::make(id, endpoint, push::decodeSubscriberKeys(kAuth, kP256dh).value(),
                                            std::make_shared<const push::LocationList>(std::move(locations)));
}

// A nullopt list is handed on as absent, which is distinct from an empty list.
inline push::SubscriptionUpdate body(std::optional<std::vector<std::string>> locations,
                                     std::optional<std::vector<std::string>> remove = std::nullopt,
                                     std::string endpoint = "https://push.example/send/1") {
  return {validSubscription(std::move(endpoint)), std::move(locations), std::move(remove)};
}

// A registry on a fresh database with the catalogue, and every log line
// caught. `allowPrivateEndpoints` as the endpoint policy takes it; any host.
class RegistryFixture : public ::testing::Test {
 protected:
  explicit RegistryFixture(bool allowPrivateEndpoints = false)
      : db(storage::openSQLite(uri()).value()),
        locations(supportedLocations()),
        registry(std::make_unique<push::Registry>(db, locations,
                                                  push::Registry::Options{{allowPrivateEndpoints, {}}})) {
    // Log lines may come from other threads, hence the lock. The view is copied into a string
    // because its characters need not outlive the call.
    log::setSinkForTesting([this](std::string_view line) {
      std::lock_guard lock(logMutex);
      logLines.emplace_back(line);
    });
  }
  // The sink captures `this`, so it is taken out before the members are destroyed; the registry is
  // torn down after this body.
  ~RegistryFixture() override { log::setSinkForTesting(nullptr); }

  std::string uri() const { return "file:" + dir.file("data.sqlite"); }

  // Scans the database itself rather than asking the registry, so it shows what was really stored.
  std::map<std::string, storage::SubscriptionRow> rows() {
    std::map<std::string, storage::SubscriptionRow> out;
    auto scanned = db->scanSubscriptions().value();
    for (auto& row : scanned) out[row.id] = row;
    return out;
  }

  // The ids indexed under `key`, in list order.
  std::vector<std::string> indexed(const std::string& key) {
    std::vector<std::string> ids;
    for (const auto& reg : registry->recipients(key)) ids.push_back(push::registrationIdText(reg->id()));
    return ids;
  }

  // Returns a copy, so the caller can walk it while other threads go on logging.
  std::vector<std::string> logged() {
    std::lock_guard lock(logMutex);
    return logLines;
  }

  // The order of these members matters: uri() reads `dir` while `db` is being initialised, and the
  // registry is built from `db` and `locations`. In reverse, the registry goes first and the
  // directory last.
  TempDir dir;
  std::shared_ptr<storage::Database> db;
  Catalogue locations;
  std::unique_ptr<push::Registry> registry;
  std::mutex logMutex;
  std::vector<std::string> logLines;
};

}  // namespace sunup::testing
