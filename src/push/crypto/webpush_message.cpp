#include "push/crypto/webpush_message.h"

namespace sunup::push {

Result<PushRequest> preparePush(const KeyBytes& keys, std::string_view endpoint, std::string_view payload,
                                VapidSigner& signer) {
  auto body = encryptPayload(keys, payload);
  if (!body) return fail(body.error());
  auto authorization = signer.authorization(endpoint);
  if (!authorization) return fail(authorization.error());

  PushRequest req;
  req.body = std::move(*body);
  // Built in place: a braced list would copy every string, the token too.
  req.headers.reserve(4);
  req.headers.emplace_back("Content-Encoding", "aes128gcm");
  req.headers.emplace_back("Content-Type", "application/octet-stream");
  req.headers.emplace_back("TTL", std::to_string(kTimeToLiveSeconds));
  req.headers.emplace_back("Authorization", std::move(*authorization));
  return req;
}

}  // namespace sunup::push
