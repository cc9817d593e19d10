#include "push/vapid_keys.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

#include "core/base64.h"

namespace sunup::push {
namespace {

std::string opensslError(std::string_view what) {
  std::string m(what);
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    m += ": ";
    m += buf;
  }
  return m;
}

}  // namespace

Result<VapidKeyTexts> generateVapidKeyPair() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return fail(opensslError("failed to generate P-256 key"));

  std::uint8_t pub[65];
  std::size_t pubLen = 0;
  if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub, &pubLen) != 1 ||
      pubLen != 65 || pub[0] != 0x04)
    return fail(opensslError("failed to read P-256 public key"));

  BIGNUM* d = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &d) != 1)
    return fail(opensslError("failed to read P-256 private key"));
  std::uint8_t priv[32];
  int ok = BN_bn2binpad(d, priv, sizeof priv);
  BN_clear_free(d);
  if (ok != 32) return fail("failed to read P-256 private key");

  VapidKeyTexts out{base64::encodeRawUrl(pub, sizeof pub), base64::encodeRawUrl(priv, sizeof priv)};
  OPENSSL_cleanse(priv, sizeof priv);
  return out;
}

}  // namespace sunup::push
