#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "core/http_client.h"
#include "support/piped_process.h"

namespace sunup::testing {

// One of the Node stand-ins of tools/standins ("forecast", "gemini") on a
// free loopback port, stopped when the object goes away.
class StandIn {
 public:
  explicit StandIn(const std::string& name);

  // "http://127.0.0.1:PORT"; empty when the stand-in did not start.
  const std::string& baseURL() const { return baseURL_; }

  // POST /__mode with `mode` ({"mode":"hang"}, {"mode":"status","status":429}).
  void setMode(const nlohmann::json& mode);
  // The requests received so far (GET /__requests), oldest first.
  nlohmann::json requests();
  void clearRequests();

 private:
  HTTPClient control_;
  std::unique_ptr<PipedProcess> process_;
  std::string baseURL_;
};

// A test suite sharing one stand-in, `Suite::kStandIn`, that every test
// finds in its normal mode with an empty request log.
template <class Suite>
class StandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new StandIn(Suite::kStandIn); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(server_->baseURL().empty());
    server_->setMode({{"mode", "ok"}});
    server_->clearRequests();
  }

  inline static StandIn* server_ = nullptr;
};

}  // namespace sunup::testing
