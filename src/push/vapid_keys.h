#pragma once

#include <string>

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

}  // namespace sunup::push
