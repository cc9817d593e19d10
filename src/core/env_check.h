#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "core/error.h"

namespace sunup {

// The environment variables the service cannot start without, in the order
// a missing-variables error names them.
inline constexpr std::array<std::string_view, 5> envKeys = {
    "GEMINI_API_KEY", "MET_API_USER_AGENT", "VAPID_SUBJECT", "VAPID_PRIVATE_KEY_BASE64",
    "VAPID_PUBLIC_KEY_BASE64"};

// Returns "missing env: A, B" naming every one of `envKeys` that is unset or
// empty, or nothing when all are set.
std::optional<Error> checkEnv();

}  // namespace sunup
