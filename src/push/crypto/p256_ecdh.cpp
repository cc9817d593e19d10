/*
 * Makes P-256 key pairs and combines a private scalar with a peer's public point into an ECDH
 * shared secret. A pair comes from the random generator or from a given scalar; both routes demand
 * a scalar in [1, n-1] and derive the public point in the same way. A peer's bytes go through
 * decodePoint first, and sharedSecret takes its result. Calls share the read-only curve, but each
 * makes its own BN_CTX, which two threads may not use at once.
 */
#include "push/crypto/p256_ecdh.h"

#include "push/crypto/p256_common.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <memory>

namespace sunup::push::p256 {
namespace {

using SecretPoint = std::unique_ptr<EC_POINT, Free<EC_POINT, EC_POINT_clear_free>>;

// A BIGNUM for a private scalar: wiped when freed, kept off variable-time
// paths.
Bn secretBn() {
  Bn bn(BN_new());
  if (bn) BN_set_flags(bn.get(), BN_FLG_CONSTTIME);
  return bn;
}

// Computes d·G: the scalar sits in the generator's slot and the null pair means no second term.
// The encoder returns the length written, or 0 on failure, so the comparison also catches a buffer
// of the wrong size.
bool derivePublic(const EC_GROUP* group, const BIGNUM* d, BN_CTX* ctx, Point& out) {
  EcPoint pub(EC_POINT_new(group));
  return pub && EC_POINT_mul(group, pub.get(), d, nullptr, nullptr, ctx) == 1 &&
         EC_POINT_point2oct(group, pub.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), ctx) ==
             out.size();
}

}  // namespace

// Unlike a plain memset, this wipe is not optimised away.
KeyPair::~KeyPair() { OPENSSL_cleanse(privateKey.data(), privateKey.size()); }

Result<void> generateKeyPair(KeyPair& out) {
  const EC_GROUP* group = curve();
  if (!group) return fail(opensslError("failed to set up P-256"));
  BnCtx ctx(BN_CTX_new());
  Bn d = secretBn();
  // This thread's generator, used directly: RAND_priv_bytes takes a global
  // lock on every call.
  EVP_RAND_CTX* rng = RAND_get0_private(nullptr);
  bool ok = ctx && d && rng;
  // Rejection sampling: n is so close to 2^256 that a retry almost never
  // happens.
  for (int tries = 0; ok; ++tries) {
    // The bytes are drawn straight into `out`, so after a failure it may hold a rejected scalar
    // and must not be used. The limit of 64 draws keeps a faulty generator from looping forever.
    if (tries == 64 || EVP_RAND_generate(rng, out.privateKey.data(), out.privateKey.size(), 0, 0, nullptr, 0) != 1 ||
        !BN_bin2bn(out.privateKey.data(), int(out.privateKey.size()), d.get())) {
      ok = false;
      break;
    }
    // Zero and values from n up are drawn again; reducing them modulo n would favour some scalars.
    if (scalarInRange(d.get())) break;
  }
  if (!ok || !derivePublic(group, d.get(), ctx.get(), out.publicKey))
    return fail(opensslError("failed to generate P-256 key"));
  return {};
}

Result<void> keyPairFromScalar(std::span<const std::uint8_t> scalar, KeyPair& out) {
  if (scalar.size() != 32) return fail("P-256 private key must be 32 bytes, got " + std::to_string(scalar.size()));
  const EC_GROUP* group = curve();
  if (!group) return fail(opensslError("failed to set up P-256"));
  BnCtx ctx(BN_CTX_new());
  Bn d = secretBn();
  if (!ctx || !d || !BN_bin2bn(scalar.data(), int(scalar.size()), d.get()))
    return fail(opensslError("failed to read P-256 private key"));
  if (!scalarInRange(d.get())) return fail("P-256 private key is out of range");
  if (!derivePublic(group, d.get(), ctx.get(), out.publicKey))
    return fail(opensslError("failed to derive P-256 public key"));
  // Copied last, so a refused scalar never reaches out.privateKey.
  std::copy(scalar.begin(), scalar.end(), out.privateKey.begin());
  return {};
}

void PointDeleter::operator()(EC_POINT* p) const { EC_POINT_free(p); }

Result<PeerPoint> decodePoint(std::span<const std::uint8_t> point) {
  // Must precede the decoder, which would accept the other encodings too.
  if (!isUncompressedPoint(point)) return fail("not an uncompressed P-256 point");
  const EC_GROUP* group = curve();
  if (!group) return fail(opensslError("failed to set up P-256"));
  BnCtx ctx(BN_CTX_new());
  PeerPoint p(EC_POINT_new(group));
  if (!ctx || !p || EC_POINT_oct2point(group, p.get(), point.data(), point.size(), ctx.get()) != 1 ||
      EC_POINT_is_on_curve(group, p.get(), ctx.get()) != 1)
    return fail(opensslError("not a point on P-256"));
  return p;
}

// Does not check the scalar's range itself; the two makers of key pairs do. X is padded to the
// full size of the result, because a value with a leading zero byte would otherwise come out
// shorter and shift the secret.
Result<Scalar> sharedSecret(const Scalar& privateKey, const PeerPoint& peer) {
  const EC_GROUP* group = curve();
  if (!group) return fail(opensslError("ECDH failed"));
  BnCtx ctx(BN_CTX_new());
  Bn d = secretBn();
  Bn x(BN_new());
  SecretPoint product(EC_POINT_new(group));
  Scalar out;
  // On a cofactor-1 curve every point on it has prime order, so the product
  // with a scalar in [1, n-1] is finite; checked all the same.
  bool ok = ctx && d && x && peer && product && BN_bin2bn(privateKey.data(), int(privateKey.size()), d.get()) &&
            EC_POINT_mul(group, product.get(), nullptr, peer.get(), d.get(), ctx.get()) == 1 &&
            EC_POINT_is_at_infinity(group, product.get()) == 0 &&
            EC_POINT_get_affine_coordinates(group, product.get(), x.get(), nullptr, ctx.get()) == 1 &&
            BN_bn2binpad(x.get(), out.data(), int(out.size())) == int(out.size());
  // A failed step may have left part of the secret in `out`; x, d and the product are wiped by
  // their deleters.
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    return fail(opensslError("ECDH failed"));
  }
  return out;
}

}  // namespace sunup::push::p256
