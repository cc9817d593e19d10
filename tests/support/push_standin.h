#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

#include "core/http_client.h"
#include "push/registry/subscription.h"
#include "support/local_certificate.h"
#include "support/piped_process.h"
#include "support/temp_dir.h"

namespace sunup::testing {

// tools/standins/push.js serving push messages over TLS with a certificate
// made for the test: HTTP/2 (or only HTTP/1.1) on "https://localhost:PORT",
// its control routes on plain http. Stopped when the object goes away.
class PushStandIn {
 public:
  struct Options {
    bool http1Only = false;
    int maxStreams = 0;  // 0 leaves SETTINGS_MAX_CONCURRENT_STREAMS out
    int delayMs = 0;     // every answer held this long
    int idleMs = 0;      // an HTTP/2 connection quiet this long gets GOAWAY
    bool countIds = false;  // stats() also says how many ids were answered more than once
  };
  explicit PushStandIn(Options options);

  // To trust, for the push origin's certificate.
  const std::string& certFile() const { return cert_.cert; }
  bool started() const { return !control_.empty(); }
  // "http://127.0.0.1:PORT": the same routes, push ones included, in clear.
  const std::string& plainOrigin() const { return control_; }

  // A new subscription of the stand-in's, pointing at the TLS origin.
  push::PushSubscription subscribe();
  void setMode(const nlohmann::json& mode);
  // The records, oldest first; waits (up to 30 s) for at least `min`.
  nlohmann::json messages(std::size_t min = 0);
  nlohmann::json stats();

 private:
  nlohmann::json call(const std::string& method, const std::string& path, const std::string& body = "");

  TempDir dir_;
  LocalCertificate cert_;
  HTTPClient client_;
  std::unique_ptr<PipedProcess> process_;
  std::string control_;
};

}  // namespace sunup::testing
