/*
 * Runs a Node script as a child process, takes its address from the first line it prints, then
 * steers and inspects it over HTTP. A failed start leaves the address empty, which the fixture's
 * SetUp checks before sending anything.
 */
#include "support/standin.h"

#include <gtest/gtest.h>

namespace sunup::testing {

StandIn::StandIn(const std::string& name) {
  std::string script = std::string(SUNUP_SOURCE_DIR) + "/tools/standins/" + name + ".js";
  process_ = std::make_unique<PipedProcess>(
      std::vector<std::string>{"node", script, "--port", "0", "--exit-on-stdin-close"});
  std::string line = process_->readLine();
  const std::string prefix = "listening ";
  if (line.rfind(prefix, 0) != 0) {
    ADD_FAILURE() << name << " stand-in did not start: " << line;
    return;
  }
  baseURL_ = "http://" + line.substr(prefix.size());
}

void StandIn::setMode(const nlohmann::json& mode) {
  HTTPClient::Request r;
  r.method = "POST";
  r.url = baseURL_ + "/__mode";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = mode.dump();
  auto res = control_.send(nullptr, r);
  // A failed assertion returns from this function only; SetUp still goes on to clear the log.
  ASSERT_TRUE(res && res->status == 200) << (res ? res->body : res.error().message());
}

nlohmann::json StandIn::requests() {
  HTTPClient::Request r;
  r.url = baseURL_ + "/__requests";
  auto res = control_.send(nullptr, r);
  if (!res || res->status != 200) {
    ADD_FAILURE() << "cannot read the stand-in's requests";
    return nlohmann::json::array();
  }
  return nlohmann::json::parse(res->body);
}

void StandIn::clearRequests() {
  HTTPClient::Request r;
  r.method = "DELETE";
  r.url = baseURL_ + "/__requests";
  auto res = control_.send(nullptr, r);
  EXPECT_TRUE(res && res->status == 200);
}

}  // namespace sunup::testing
