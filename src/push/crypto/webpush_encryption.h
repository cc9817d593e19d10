#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/error.h"

namespace sunup::push {

// The browser's keys of one push subscription, as the browser gave them:
// base64 texts in either alphabet, padded or not.
struct PushSubscriptionKeys {
  std::string auth;
  std::string p256dh;
};

// The same keys decoded: the auth secret (of any length: it is used as it
// is) and the receiver's point, which must be a 65-byte uncompressed P-256
// point on the curve.
struct KeyBytes {
  std::span<const std::uint8_t> auth;
  std::span<const std::uint8_t> p256dh;
};

// Decodes an auth or p256dh text: padded with "=" to a multiple of four, then
// standard base64, else URL-safe base64 (the error is the second decoder's).
// Browsers hand out either alphabet, with or without padding.
Result<base64::Bytes> decodeKeyText(std::string_view text);

// Layout of one message body (aes128gcm, a single record): 86 header bytes,
// then the encrypted payload, its 0x02 delimiter and zero padding, then the
// 16-byte tag. Every body fills the record size exactly.
inline constexpr std::size_t kRecordSize = 4096;
inline constexpr std::size_t kHeaderSize = 86;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kPaddedPlaintextSize = kRecordSize - kHeaderSize - kTagSize;  // 3994
inline constexpr std::size_t kMaxPayloadSize = kPaddedPlaintextSize - 1;                    // 3993

// The sender's one-time private key and salt of a message. Real messages draw
// both fresh; fixing them reproduces a known example.
struct MessageSecrets {
  std::array<std::uint8_t, 32> senderPrivateKey;
  std::array<std::uint8_t, 16> salt;
};

// Encrypts `payload` for the subscription (RFC 8291, aes128gcm of RFC 8188)
// with a fresh key pair and salt. Returns the kRecordSize-byte body, or:
//   the URL-safe base64 decoder's error when a key text is not base64;
//   "Unmarshal Error: Public key is not a valid point on the curve" when
//     p256dh is not a 65-byte uncompressed P-256 point;
//   "Encryption error: ECDH shared secret isn't on curve";
//   "payload has exceeded the maximum length" above kMaxPayloadSize bytes.
// Safe to call from many threads at once. The KeyBytes form has no decoder
// errors.
Result<std::string> encryptPayload(const PushSubscriptionKeys& keys, std::string_view payload);
Result<std::string> encryptPayload(const KeyBytes& keys, std::string_view payload);

// The record-building step behind encryptPayload, with its inputs open:
// the plaintext is `payload`, 0x02 and zero bytes up to `plaintextSize`
// (payload.size() + 1 gives an unpadded record), and `secrets` fixes the
// sender key and salt. The header still announces kRecordSize, so
// plaintextSize may not exceed kRecordSize - kTagSize.
struct RecordOptions {
  std::size_t plaintextSize = kPaddedPlaintextSize;
  std::optional<MessageSecrets> secrets;
};
Result<std::string> encryptRecord(const PushSubscriptionKeys& keys, std::string_view payload,
                                  const RecordOptions& options);
Result<std::string> encryptRecord(const KeyBytes& keys, std::string_view payload, const RecordOptions& options);

}  // namespace sunup::push
