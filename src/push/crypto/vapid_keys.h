#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "push/crypto/p256_key.h"

namespace sunup::push {

// A fresh P-256 key pair in the texts operators put into the environment:
// the 65-byte uncompressed public point and the 32-byte private scalar, each
// as unpadded URL-safe base64 (87 and 43 characters).
struct VAPIDKeyTexts {
  std::string publicKey;
  std::string privateKey;
};

Result<VAPIDKeyTexts> generateVAPIDKeyPair();

// A checked application server key pair: the private key ready to sign,
// and the public point as unpadded URL-safe base64 (the token's "k=").
struct VAPIDKeyPair {
  p256::Key privateKey;
  std::string publicKey;
};

// Parses key texts in that form (padding allowed) once, at start: both
// decode, the private key is a P-256 scalar in [1, n-1] and the public key
// is its point. The error names the variable at fault and the problem.
Result<std::shared_ptr<const VAPIDKeyPair>> parseVAPIDKeyPair(std::string_view publicKeyText,
                                                              std::string_view privateKeyText);

}  // namespace sunup::push
