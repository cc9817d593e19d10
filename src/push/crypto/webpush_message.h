#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "push/crypto/vapid.h"
#include "push/crypto/webpush_encryption.h"

namespace sunup::push {

// How long a push service keeps a message it cannot deliver at once.
inline constexpr int kTimeToLiveSeconds = 30;

// One Web Push message, ready to be POSTed to the subscription's endpoint.
struct PushRequest {
  std::string body;                                          // kRecordSize bytes
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
};

// Encrypts `payload` for the subscription and adds the VAPID authorization
// for the endpoint's origin. Returns the encryption's errors (see
// encryptPayload) first, then the signer's. Nothing is sent. Safe to call
// from many threads at once with one shared signer.
Result<PushRequest> preparePush(const KeyBytes& keys, std::string_view endpoint, std::string_view payload,
                                VapidSigner& signer);

}  // namespace sunup::push
