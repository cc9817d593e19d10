#pragma once

#include <openssl/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

// P-256 keys as OpenSSL 3 EVP objects, for signing and for checking keys; a
// message's key agreement is in p256_ecdh.h. Every function is safe to call
// from many threads at once; a Key may be shared between threads as long as
// no one changes it.
namespace sunup::push::p256 {

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const;
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

using Point = std::array<std::uint8_t, 65>;   // 0x04 ‖ X ‖ Y
using Scalar = std::array<std::uint8_t, 32>;  // big-endian

// A public key from a 65-byte uncompressed point. Fails for any other form
// (compressed, hybrid, empty) and for points off the curve.
Result<Key> publicKeyFromPoint(std::span<const std::uint8_t> point);

// A key pair from a private scalar in [1, n-1]; the public point is derived.
Result<Key> keyFromScalar(std::span<const std::uint8_t> scalar);

// ECDSA P-256 with SHA-256, the signature as raw r ‖ s.
Result<std::array<std::uint8_t, 64>> signEs256(const EVP_PKEY* key, std::string_view data);

// "what: <OpenSSL's reason>", draining OpenSSL's error queue of this thread.
std::string opensslError(std::string_view what);

}  // namespace sunup::push::p256
