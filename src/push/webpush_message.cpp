/*
 * Encrypts the payload first, then asks the signer for the endpoint's authorization; either
 * failure returns before a request is built.
 */
#include "push/webpush_message.h"

namespace sunup::push {

Result<PushRequest> preparePush(const KeyBytes& keys, std::string_view endpoint, std::string_view payload,
                                VapidSigner& signer) {
  auto body = encryptPayload(keys, payload);
  if (!body) return fail(body.error());
  auto authorization = signer.authorization(endpoint);
  if (!authorization) return fail(authorization.error());

  PushRequest req;
  // Body and authorization are moved into the request, so neither local may be read afterwards.
  req.body = std::move(*body);
  req.headers = {
      {"Content-Encoding", "aes128gcm"},
      {"Content-Type", "application/octet-stream"},
      {"TTL", std::to_string(kTimeToLiveSeconds)},
      {"Authorization", std::move(*authorization)},
  };
  return req;
}

}  // namespace sunup::push
