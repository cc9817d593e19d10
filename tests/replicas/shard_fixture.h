#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/locations.h"
#include "core/metrics.h"
#include "push/push_sender.h"
#include "replicas/shard_sender.h"
#include "storage/database.h"
#include "support/log_capture.h"
#include "support/postgres_server.h"
#include "support/push_standin.h"

namespace sunup::testing {

// A registration made for a test: its row's id and the stand-in's id of its
// subscription (what the stand-in's records name).
struct TestRegistration {
  std::string id;
  std::string standInId;
  std::string subscriptionJSON;
};

// A PostgreSQL database of the test's own (on the shared server, or on a
// server of its own to stop), the HTTP/2 push stand-in, and the catalogue
// with its zones: what a ShardSender runs on.
class ShardFixture : public ::testing::Test {
 protected:
  ~ShardFixture() override;

  // False (and a failure) when the store or the stand-in could not be had.
  bool setUp(PushStandIn::Options standIn, bool ownServer = false);
  // A sender with a key pair of its own, trusting the stand-in.
  struct TestPushSender {
    std::unique_ptr<push::PushSender> sender;
    std::string vapidKey;  // the "k" of its Authorization: which sender a record came from
  };
  TestPushSender makePushSender(std::size_t maxInFlight = 8192);
  // The "k" of a stand-in record's Authorization.
  static std::string vapidKeyOf(const nlohmann::json& record);

  // `n` of the stand-in's subscriptions stored for `city`, in id order.
  std::vector<TestRegistration> addRegistrations(std::size_t n, const std::string& city = "london");
  // A row of `city` holding `subscriptionJSON` as it is.
  TestRegistration addRow(const std::string& subscriptionJSON, const std::string& city = "london");

  std::unique_ptr<replicas::ShardSender> makeShardSender(const push::PushSender& sender, const std::string& holder,
                                                         Metrics* metrics, replicas::ShardSenderOptions options,
                                                         push::EndpointPolicy endpoints = {true, {}});

  // SQL on the test's database behind the sender's back.
  Result<std::string> psql(const std::string& sql) const;

  // Polls the log until a line holds every one of `parts`; that line.
  std::optional<std::string> awaitLine(const std::vector<std::string>& parts,
                                       std::chrono::seconds within = std::chrono::seconds(30));
  std::size_t countLines(const std::string& part) const;
  // The value of a metric without labels in `metrics.text()`.
  static double metric(const Metrics& metrics, const std::string& name);

  LogCapture log;
  std::unique_ptr<PostgresServer> server;  // when the test has its own
  PostgresServer* serverInUse = nullptr;
  std::string databaseName;
  std::shared_ptr<storage::Database> db;
  storage::Coordination* coordination = nullptr;
  std::unique_ptr<PushStandIn> standIn;
  Catalogue locations = supportedLocations();
  Context::Ptr ctx = Context::background();
};

}  // namespace sunup::testing
