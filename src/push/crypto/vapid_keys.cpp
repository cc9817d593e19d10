/*
 * Turns VAPID key pairs into base64 texts and back. Parsing derives the public point from the
 * private scalar and compares it with the configured one, so a mismatched pair is refused before
 * anything is signed with it.
 */
#include "push/crypto/vapid_keys.h"

#include "core/base64.h"
#include "push/crypto/p256_ecdh.h"

#include <openssl/crypto.h>

#include <algorithm>

namespace sunup::push {

Result<VAPIDKeyTexts> generateVAPIDKeyPair() {
  p256::KeyPair pair;
  if (auto r = p256::generateKeyPair(pair); !r) return fail(r.error());
  VAPIDKeyTexts out{base64::encodeRawURL(pair.publicKey.data(), pair.publicKey.size()),
                    base64::encodeRawURL(pair.privateKey.data(), pair.privateKey.size())};
  return out;
}

Result<std::shared_ptr<const VAPIDKeyPair>> parseVAPIDKeyPair(std::string_view publicKeyText,
                                                              std::string_view privateKeyText) {
  auto pub = base64::decodeURLAnyPadding(publicKeyText);
  if (!pub) return fail(pub.error().wrap("VAPID_PUBLIC_KEY_BASE64 is not URL-safe base64"));
  auto priv = base64::decodeURLAnyPadding(privateKeyText);
  if (!priv) return fail(priv.error().wrap("VAPID_PRIVATE_KEY_BASE64 is not URL-safe base64"));
  // The size is tested first, so an empty decode result is never indexed.
  if (pub->size() != p256::Point().size() || (*pub)[0] != 0x04)
    return fail("VAPID_PUBLIC_KEY_BASE64 is not a 65-byte uncompressed P-256 point");
  p256::KeyPair pair;
  auto derived = p256::keyPairFromScalar(*priv, pair);
  // A failed derivation is carried over into key, so both outcomes pass through the wiping below
  // before any return.
  auto key = derived ? p256::keyFromScalar(*priv) : Result<p256::Key>(std::unexpected(derived.error()));
  OPENSSL_cleanse(priv->data(), priv->size());
  OPENSSL_cleanse(pair.privateKey.data(), pair.privateKey.size());
  if (!key) return fail(key.error().wrap("VAPID_PRIVATE_KEY_BASE64 is not a P-256 private key"));
  // Both values can be well formed and still belong to different pairs, which only this comparison
  // shows.
  if (!std::equal(pub->begin(), pub->end(), pair.publicKey.begin(), pair.publicKey.end()))
    return fail("VAPID_PUBLIC_KEY_BASE64 is not the public key of VAPID_PRIVATE_KEY_BASE64");
  // Encoded again from the bytes, so padding in the configured text does not reach the "k=" value.
  return std::make_shared<const VAPIDKeyPair>(VAPIDKeyPair{std::move(*key), base64::encodeRawURL(*pub)});
}

}  // namespace sunup::push
