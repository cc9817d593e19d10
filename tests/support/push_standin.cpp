/*
 * Runs a Node process that plays a push service and drives it over plain HTTP. The constructor
 * turns the options into command-line flags, then reads two lines of output, the first of which
 * gives the control origin. The other methods send their requests there through call(), which
 * reports a failure to the running test and hands back null JSON instead of throwing.
 */
#include "support/push_standin.h"

#include <gtest/gtest.h>

namespace sunup::testing {

// dir_ and cert_ are declared before process_, so the directory exists when the certificate is
// written, and the process is destroyed before its files.
PushStandIn::PushStandIn(Options o) : cert_(makeLocalhostCertificate(dir_)) {
  std::vector<std::string> argv{"node", std::string(SUNUP_SOURCE_DIR) + "/tools/standins/push.js", "--port", "0",
                                "--exit-on-stdin-close", "--tls-cert", cert_.cert, "--tls-key", cert_.key};
  if (o.http1Only) argv.push_back("--http1-only");
  if (o.maxStreams > 0) argv.insert(argv.end(), {"--max-streams", std::to_string(o.maxStreams)});
  if (o.delayMs > 0) argv.insert(argv.end(), {"--delay-ms", std::to_string(o.delayMs)});
  if (o.idleMs > 0) argv.insert(argv.end(), {"--idle-ms", std::to_string(o.idleMs)});
  if (o.countIds) argv.push_back("--count-ids");
  process_ = std::make_unique<PipedProcess>(argv);
  const std::string first = process_->readLine();
  const std::string second = process_->readLine();
  // Returning here leaves control_ empty, which is what started() tests.
  if (!first.starts_with("listening ") || !second.starts_with("tls ")) {
    ADD_FAILURE() << "push stand-in did not start: " << first << " / " << second;
    return;
  }
  control_ = "http://" + first.substr(10);
}

nlohmann::json PushStandIn::call(const std::string& method, const std::string& path, const std::string& body) {
  HTTPClient::Request r;
  r.method = method;
  r.url = control_ + path;
  r.body = body;
  if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
  auto res = client_.send(nullptr, r);
  if (!res || res->status != 200) {
    ADD_FAILURE() << method << " " << path << ": " << (res ? res->body : res.error().message());
    return nullptr;
  }
  return nlohmann::json::parse(res->body);
}

push::PushSubscription PushStandIn::subscribe() {
  auto s = call("POST", "/__subscriptions");
  // The test has already failed by now; converting the missing fields to strings would throw.
  if (s.is_null()) return {};
  return {s["endpoint"], s["keys"]["auth"], s["keys"]["p256dh"]};
}

void PushStandIn::setMode(const nlohmann::json& mode) { call("POST", "/__mode", mode.dump()); }

nlohmann::json PushStandIn::messages(std::size_t min) {
  return call("GET", "/__messages?min=" + std::to_string(min) + "&timeoutMs=30000");
}

nlohmann::json PushStandIn::stats() { return call("GET", "/__stats"); }

}  // namespace sunup::testing
