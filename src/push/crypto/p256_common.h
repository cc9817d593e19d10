#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstdint>
#include <memory>
#include <span>

// What the P-256 key code (p256_key.cpp) and the key agreement
// (p256_ecdh.cpp) share, so the two cannot drift apart.
namespace sunup::push::p256 {

template <class T, void (*F)(T*)>
struct Free {
  void operator()(T* p) const { F(p); }
};
using BnCtx = std::unique_ptr<BN_CTX, Free<BN_CTX, BN_CTX_free>>;
using EcPoint = std::unique_ptr<EC_POINT, Free<EC_POINT, EC_POINT_free>>;
using Bn = std::unique_ptr<BIGNUM, Free<BIGNUM, BN_clear_free>>;

// Built once and only read afterwards; P-256 point arithmetic with it needs
// no lock. Left alive at exit because send threads may still use it. Null
// when OpenSSL cannot make it.
inline const EC_GROUP* curve() {
  static const EC_GROUP* const group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return group;
}

// OpenSSL also takes compressed, hybrid and empty encodings, which a
// subscription key may not be: only 0x04 ‖ X ‖ Y.
inline bool isUncompressedPoint(std::span<const std::uint8_t> point) {
  return point.size() == 65 && point[0] == 0x04;
}

// A private scalar must be in [1, n-1].
inline bool scalarInRange(const BIGNUM* d) {
  return !BN_is_zero(d) && BN_cmp(d, EC_GROUP_get0_order(curve())) < 0;
}

}  // namespace sunup::push::p256
