#pragma once

#include <cstdint>

#include "core/error.h"

namespace sunup {

// The whole start-up of the service mode. Returns only with the error that
// stopped it; while the server runs it does not return.
Error startServer(std::int64_t port);

}  // namespace sunup
