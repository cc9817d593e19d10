#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace sunup::push {

// A fresh P-256 key pair in the texts operators put into the environment:
// the 65-byte uncompressed public point and the 32-byte private scalar, each
// as unpadded URL-safe base64 (87 and 43 characters).
struct VapidKeyTexts {
  std::string publicKey;
  std::string privateKey;
};

Result<VapidKeyTexts> generateVapidKeyPair();

// Checks key texts in that form (padding allowed) before they are used: both
// decode, the private key is a P-256 scalar in [1, n-1] and the public key
// is its point. The error names the variable at fault and the problem.
Result<void> checkVapidKeyPair(std::string_view publicKeyText, std::string_view privateKeyText);

}  // namespace sunup::push
