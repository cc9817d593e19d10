#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "push/crypto/vapid.h"
#include "push/crypto/webpush_encryption.h"

namespace sunup::push {

// RFC 8030 section 5.3.
enum class Urgency { none, veryLow, low, normal, high };

// What the push service is asked to do with a message it cannot deliver at
// once (RFC 8030 section 5): keep it for `timeToLive`, let a later message
// with the same non-empty `topic` replace it, and deliver it with `urgency`
// (none sends no Urgency header).
struct Delivery {
  std::chrono::seconds timeToLive{0};
  std::string topic;
  Urgency urgency = Urgency::none;
};

// One Web Push message, ready to be POSTed to the subscription's endpoint.
struct PushRequest {
  std::string body;                                          // kRecordSize bytes
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
};

// Encrypts `payload` for the subscription and adds the VAPID authorization
// for `audience`, the origin of the endpoint it goes to, and the headers of
// `delivery`. Fails with the delivery's fault first (a negative time to live;
// a topic longer than 32 characters or outside the URL-safe base64 alphabet,
// RFC 8030 section 5.4), then the encryption's errors (see encryptPayload),
// then the signer's. Nothing is sent. Safe to call from many threads at once
// with one shared signer.
Result<PushRequest> preparePush(const KeyBytes& keys, std::string_view audience, std::string_view payload,
                                const Delivery& delivery, VAPIDSigner& signer);

}  // namespace sunup::push
