#pragma once

#include <openssl/ec.h>

#include <memory>
#include <span>

#include "core/error.h"
#include "push/crypto/p256_key.h"

// One message's key agreement on raw P-256 points and scalars. It runs on
// OpenSSL's EC_POINT arithmetic instead of EVP_PKEY objects: every EVP key,
// context and derive looks its algorithm up in OpenSSL 3's provider store
// under global locks, which stops a fan-out from scaling past a few cores.
// Every function is safe to call from many threads at once.
namespace sunup::push::p256 {

// A private scalar and its public point; the scalar is wiped on destruction.
struct KeyPair {
  Scalar privateKey{};
  Point publicKey{};
  KeyPair() = default;
  KeyPair(const KeyPair&) = delete;
  KeyPair& operator=(const KeyPair&) = delete;
  ~KeyPair();
};

// A fresh key pair, the scalar drawn uniformly from [1, n-1] with OpenSSL's
// private random generator.
Result<void> generateKeyPair(KeyPair& out);

// The key pair of a private scalar in [1, n-1].
Result<void> keyPairFromScalar(std::span<const std::uint8_t> scalar, KeyPair& out);

struct PointDeleter {
  void operator()(EC_POINT* p) const;
};
// A public point that is known to lie on P-256.
using PeerPoint = std::unique_ptr<EC_POINT, PointDeleter>;

// The point of a 65-byte uncompressed encoding; fails for any other form
// (compressed, hybrid, empty) and for points off the curve.
Result<PeerPoint> decodePoint(std::span<const std::uint8_t> point);

// The X coordinate of privateKey · peer. Fails when the product is not a
// finite point.
Result<Scalar> sharedSecret(const Scalar& privateKey, const PeerPoint& peer);

}  // namespace sunup::push::p256
