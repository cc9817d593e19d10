#include "start_server.h"

#include "core/log.h"

namespace sunup {

Error startServer(std::int64_t) {
  log::info("starting Sunup...");
  return Error("the service has nothing to serve yet");
}

}  // namespace sunup
