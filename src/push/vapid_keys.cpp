#include "push/vapid_keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "core/base64.h"
#include "push/p256_key.h"

namespace sunup::push {

Result<VapidKeyTexts> generateVapidKeyPair() {
  auto key = p256::generateKey();
  if (!key) return fail(key.error());

  auto pub = p256::publicPoint(key->get());
  if (!pub) return fail(pub.error());

  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key->get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
    return fail(p256::opensslError("failed to read P-256 private key"));
  std::uint8_t priv[32];
  int ok = BN_bn2binpad(d, priv, sizeof priv);
  BN_clear_free(d);
  if (ok != 32) return fail("failed to read P-256 private key");

  VapidKeyTexts out{base64::encodeRawUrl(pub->data(), pub->size()), base64::encodeRawUrl(priv, sizeof priv)};
  OPENSSL_cleanse(priv, sizeof priv);
  return out;
}

}  // namespace sunup::push
