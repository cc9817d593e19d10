/*
 * Draws a fresh P-256 key pair and encodes both halves as text; a failed generation passes its
 * error on and yields no texts.
 */
#include "push/vapid_keys.h"

#include "core/base64.h"
#include "push/p256_ecdh.h"

namespace sunup::push {

Result<VapidKeyTexts> generateVapidKeyPair() {
  p256::KeyPair pair;
  if (auto r = p256::generateKeyPair(pair); !r) return fail(r.error());
  VapidKeyTexts out{base64::encodeRawUrl(pair.publicKey.data(), pair.publicKey.size()),
                    base64::encodeRawUrl(pair.privateKey.data(), pair.privateKey.size())};
  return out;
}

}  // namespace sunup::push
