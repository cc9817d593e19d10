#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "http/server/raw_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace sunup::testing {

// The built service running on 127.0.0.1 in a working directory of the
// caller's, with the forecast and Gemini services pointed at a closed port so
// that nothing but stored summaries can appear. Killed when the object goes
// away; the directory stays for a restart.
class LiveService {
 public:
  // Starts the service and waits until it accepts connections. Check ready().
  LiveService(const std::string& workDir, std::map<std::string, std::string> env);

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  const std::map<std::string, std::string>& env() const { return env_; }
  std::string err() const { return process_ ? process_->err() : std::string(); }

  Result<testutil::RawClient> connect(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void stop();

 private:
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
  bool ready_ = false;
};

// One isolated service for a whole test suite, in a fresh directory of its
// own with `summaries` stored before it starts.
class SeededService {
 public:
  explicit SeededService(const std::map<std::string, std::string>& summaries);

  // False also when the summaries could not be stored; err() says why.
  bool ready() const { return service_ && service_->ready(); }
  std::string err() const { return service_ ? service_->err() : seedError_; }
  LiveService& service() { return *service_; }

 private:
  TempDir dir_;
  std::string seedError_;
  std::unique_ptr<LiveService> service_;  // after dir_: stopped before it goes
};

// The environment of a service that reaches no outside service: serviceEnv()
// with the forecast and Gemini addresses on a closed loopback port and
// listening on loopback only.
std::map<std::string, std::string> isolatedServiceEnv();

// Writes summary rows into `workDir`/data/data.sqlite before a start, making
// the tables as the service would if they are not there yet.
Result<void> seedSummaries(const std::string& workDir, const std::map<std::string, std::string>& summaries);

// "METHOD target HTTP/1.1" with a Host header, and the body with its length
// when there is one.
std::string httpRequest(const std::string& method, const std::string& target, const std::string& body = "");

}  // namespace sunup::testing
