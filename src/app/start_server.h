#pragma once

#include <cstdint>

#include "core/error.h"

namespace sunup {

// The whole start-up of the service mode, then serving until SIGTERM or
// SIGINT (blockStopSignals, core/shutdown.h, must have run first). Returns
// the error that stopped the start-up, or nothing after an orderly stop, by
// which time every thread it started has ended and the database is closed.
Result<void> startServer(std::int64_t port);

}  // namespace sunup
