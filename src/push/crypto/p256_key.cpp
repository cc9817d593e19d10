/*
 * Builds P-256 keys as OpenSSL EVP_PKEY objects, from an encoded public point or a private scalar,
 * and signs data with them. Public keys start as copies of curve parameters that are set up once;
 * private keys are assembled through a parameter builder. OpenSSL failures become text through
 * opensslError, which also empties the thread's error queue.
 */
#include "push/crypto/p256_key.h"

#include "push/crypto/p256_common.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace sunup::push::p256 {
namespace {

using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Free<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Free<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Free<OSSL_PARAM, OSSL_PARAM_free>>;

// The curve's parameters as a key without key material. Building the group
// by name costs about as much as the point arithmetic of a message, so it is
// done once; the object is only ever read, and is left alive at exit because
// send threads may still use it.
const EVP_PKEY* curveParameters() {
  // The first call initialises this, and others wait for it. A failure is kept as well: null is
  // then returned on each later call, with no new attempt.
  static const EVP_PKEY* const params = [] {
    PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    OSSL_PARAM p[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("P-256"), 0),
        OSSL_PARAM_construct_end(),
    };
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEY_PARAMETERS, p) != 1) {
      // With the queue emptied here, the caller's opensslError has no detail to add for this
      // failure.
      ERR_clear_error();
      return static_cast<EVP_PKEY*>(nullptr);
    }
    return key;
  }();
  return params;
}

}  // namespace

void KeyDeleter::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

std::string opensslError(std::string_view what) {
  std::string m(what);
  // Takes the newest entry of this thread's queue, or adds nothing when it is empty.
  unsigned long code = ERR_peek_last_error();
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    m += ": ";
    m += buf;
  }
  // Older entries go too; left behind, they could be reported as the cause of a later, unrelated
  // failure.
  ERR_clear_error();
  return m;
}

Result<Key> publicKeyFromPoint(std::span<const std::uint8_t> point) {
  if (!isUncompressedPoint(point)) return fail("not an uncompressed P-256 point");
  const EVP_PKEY* params = curveParameters();
  if (!params) return fail(opensslError("failed to set up P-256"));
  // The group has to be copied in before the point is set, since an empty key has no curve to
  // decode the bytes on.
  Key key(EVP_PKEY_new());
  // Decoding the point checks that it lies on the curve.
  if (!key || EVP_PKEY_copy_parameters(key.get(), const_cast<EVP_PKEY*>(params)) != 1 ||
      EVP_PKEY_set1_encoded_public_key(key.get(), point.data(), point.size()) != 1)
    return fail(opensslError("not a point on P-256"));
  return key;
}

// Derives the public point as d·G and hands both halves to OpenSSL, so the caller supplies nothing
// but the scalar.
Result<Key> keyFromScalar(std::span<const std::uint8_t> scalar) {
  if (scalar.size() != 32) return fail("P-256 private key must be 32 bytes, got " + std::to_string(scalar.size()));
  const EC_GROUP* group = curve();
  Bn d(BN_bin2bn(scalar.data(), int(scalar.size()), nullptr));
  // The group is tested before scalarInRange, which reads the order from the same curve.
  if (!group || !d) return fail(opensslError("failed to read P-256 private key"));
  if (!scalarInRange(d.get())) return fail("P-256 private key is out of range");

  EcPoint pub(EC_POINT_new(group));
  Point pubBytes;
  if (!pub || EC_POINT_mul(group, pub.get(), d.get(), nullptr, nullptr, nullptr) != 1 ||
      EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, pubBytes.data(), pubBytes.size(),
                         nullptr) != pubBytes.size())
    return fail(opensslError("failed to derive P-256 public key"));

  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld || OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "P-256", 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pubBytes.data(), pubBytes.size()) != 1)
    return fail(opensslError("failed to build P-256 key"));
  // The builder keeps references to d and pubBytes until this call copies them, so both must live
  // at least this long.
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1)
    return fail(opensslError("failed to build P-256 key"));
  // fromdata hands over ownership through the raw pointer; from here the Key frees it.
  return Key(key);
}

// Signs the SHA-256 of the data. OpenSSL returns a DER structure of varying length, while ES256
// wants r and s side by side in 64 bytes, so the signature is decoded and written out again.
Result<std::array<std::uint8_t, 64>> signEs256(const EVP_PKEY* key, std::string_view data) {
  MdCtx md(EVP_MD_CTX_new());
  // Two integers of up to 33 bytes, each with a 2-byte header, inside a 2-byte header: 2 + 2 × 35
  // = 72.
  std::uint8_t der[80];  // at most 72 bytes for P-256
  // Carries the buffer's capacity in and the signature's real length out.
  std::size_t derLen = sizeof der;
  if (!md || EVP_DigestSignInit_ex(md.get(), nullptr, "SHA256", nullptr, nullptr, const_cast<EVP_PKEY*>(key),
                                   nullptr) != 1 ||
      EVP_DigestSign(md.get(), der, &derLen, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return fail(opensslError("failed to sign"));

  // d2i advances the pointer it is given, so it gets a separate one.
  const unsigned char* p = der;
  std::unique_ptr<ECDSA_SIG, Free<ECDSA_SIG, ECDSA_SIG_free>> sig(d2i_ECDSA_SIG(nullptr, &p, long(derLen)));
  std::array<std::uint8_t, 64> out;
  // Each number is padded to 32 bytes on the left: a 31-byte r gets one leading zero, and s still
  // starts at byte 32.
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + 32, 32) != 32)
    return fail(opensslError("failed to read ECDSA signature"));
  return out;
}

}  // namespace sunup::push::p256
