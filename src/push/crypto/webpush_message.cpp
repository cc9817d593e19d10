/*
 * Assembles one push request from an encrypted body, a VAPID authorization and the delivery
 * headers. The cheap delivery checks run first, then the encryption, then the signer, and the
 * first failure ends the work with its own error.
 */
#include "push/crypto/webpush_message.h"

#include <algorithm>


namespace sunup::push {
namespace {

constexpr std::size_t kLongestTopic = 32;

bool isBase64URLCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

Result<void> checkDelivery(const Delivery& delivery) {
  if (delivery.timeToLive.count() < 0) return fail("time to live must not be negative");
  const std::string& topic = delivery.topic;
  // An empty topic passes both tests; it means that no Topic header is sent.
  if (topic.size() > kLongestTopic || !std::all_of(topic.begin(), topic.end(), isBase64URLCharacter))
    return fail("topic " + topic + " is not up to 32 characters of the URL-safe base64 alphabet");
  return {};
}

std::string_view urgencyText(Urgency u) {
  switch (u) {
    case Urgency::veryLow: return "very-low";
    case Urgency::low: return "low";
    case Urgency::normal: return "normal";
    case Urgency::high: return "high";
    case Urgency::none: break;
  }
  // Reached for Urgency::none and for a value outside the enum; the empty text tells preparePush()
  // to leave the header out.
  return {};
}

}  // namespace

Result<PushRequest> preparePush(const KeyBytes& keys, std::string_view audience, std::string_view payload,
                                const Delivery& delivery, VAPIDSigner& signer) {
  if (auto ok = checkDelivery(delivery); !ok) return fail(ok.error());
  auto body = encryptPayload(keys, payload);
  if (!body) return fail(body.error());
  // Asked for last, so a bad key or an oversized payload neither signs a token nor takes a place
  // in the signer's cache.
  auto authorization = signer.authorization(audience);
  if (!authorization) return fail(authorization.error());

  PushRequest req;
  req.body = std::move(*body);
  // Built in place: a braced list would copy every string, the token too.
  req.headers.reserve(6);
  req.headers.emplace_back("Content-Encoding", "aes128gcm");
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  req.headers.emplace_back("TTL", std::to_string(delivery.timeToLive.count()));
  // Topic and Urgency are optional, so a request carries four to six headers.
  if (!delivery.topic.empty()) req.headers.emplace_back("Topic", delivery.topic);
  if (auto urgency = urgencyText(delivery.urgency); !urgency.empty())
    req.headers.emplace_back("Urgency", std::string(urgency));
  req.headers.emplace_back("Authorization", std::move(*authorization));
  return req;
}

}  // namespace sunup::push
