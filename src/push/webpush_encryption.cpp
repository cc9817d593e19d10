/*
 * Encrypts one push payload into a complete aes128gcm body: header, a single encrypted record and
 * its tag. encryptRecord decodes the subscription's keys, takes or draws a salt and sender key,
 * agrees a secret by ECDH, derives the content key and nonce through hkdf, and encrypts inside the
 * string it returns. The first failure ends the call with an error and no partial body. The
 * fetched OpenSSL algorithms are the only state shared between calls.
 */
#include "push/webpush_encryption.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>
#include <span>

#include "core/base64.h"
#include "push/p256_key.h"

namespace sunup::push {
namespace {

using Bytes = base64::Bytes;

// Browsers hand out either alphabet, with or without padding.
Result<Bytes> decodeKeyText(std::string_view text) {
  std::string padded(text);
  // Rounds the length up to a multiple of four: 22 characters get 2 signs, 87 get 1, and 88 get
  // none because the outer % 4 turns 4 into 0.
  padded.append((4 - padded.size() % 4) % 4, '=');
  // When both alphabets fail, the caller sees the error of the second, URL-safe attempt.
  if (auto b = base64::decodeStd(padded)) return b;
  return base64::decodeUrl(padded);
}

// Fetched once: implicit fetches by name cost a provider lookup per use. The
// objects are immutable and meant to be shared between threads.
EVP_KDF* hkdfAlgorithm() {
  // A function-local static is initialised once even when threads arrive together. It lives as
  // long as the process, so nothing frees it.
  static EVP_KDF* const kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}
EVP_CIPHER* aesGcmAlgorithm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Wipes a secret buffer on every exit.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  // A plain memset on memory about to go out of scope may be optimised away; OPENSSL_cleanse is
  // not.
  ~Secret() { OPENSSL_cleanse(bytes.data(), N); }
  std::uint8_t* data() { return bytes.data(); }
};

// HKDF-SHA-256 (RFC 5869), extract and expand.
bool hkdf(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
          std::span<const std::uint8_t> info, std::uint8_t* out, std::size_t outLen) {
  EVP_KDF* kdf = hkdfAlgorithm();
  if (!kdf) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) return false;
  // An empty auth secret is legal; OpenSSL wants a non-null pointer even for
  // zero bytes.
  static const std::uint8_t none = 0;
  auto ptr = [](std::span<const std::uint8_t> s) { return const_cast<std::uint8_t*>(s.empty() ? &none : s.data()); };
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, ptr(info), info.size()),
      OSSL_PARAM_construct_end(),
  };
  return EVP_KDF_derive(ctx.get(), out, outLen, params) == 1;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The explicit lengths keep the trailing NUL, which is part of the derivation input: 13 visible
// characters and the NUL make 14. A length found by strlen would drop it and give different keys.
constexpr std::string_view kKeyInfo("WebPush: info\0", 14);
constexpr std::string_view kCekInfo("Content-Encoding: aes128gcm\0", 28);
constexpr std::string_view kNonceInfo("Content-Encoding: nonce\0", 24);

}  // namespace

Result<std::string> encryptRecord(const PushSubscriptionKeys& keys, std::string_view payload,
                                  const RecordOptions& options) {
  auto auth = decodeKeyText(keys.auth);
  if (!auth) return fail(auth.error());
  auto receiverPoint = decodeKeyText(keys.p256dh);
  if (!receiverPoint) return fail(receiverPoint.error());

  std::array<std::uint8_t, 16> salt;
  Result<p256::Key> sender;
  // Given secrets make the output repeatable. One salt and sender key must not serve two payloads
  // for the same subscription: the content key and nonce would repeat, which GCM does not allow.
  if (options.secrets) {
    salt = options.secrets->salt;
    sender = p256::keyFromScalar(options.secrets->senderPrivateKey);
  } else {
    if (RAND_bytes(salt.data(), int(salt.size())) != 1) return fail(p256::opensslError("failed to draw salt"));
    sender = p256::generateKey();
  }
  if (!sender) return fail(sender.error());
  auto senderPoint = p256::publicPoint(sender->get());
  if (!senderPoint) return fail(senderPoint.error());

  auto receiver = p256::publicKeyFromPoint(*receiverPoint);
  if (!receiver) return fail("Unmarshal Error: Public key is not a valid point on the curve");

  auto ecdh = p256::sharedSecret(sender->get(), receiver->get());
  if (!ecdh) return fail("Encryption error: ECDH shared secret isn't on curve");
  Secret<32> ecdhSecret;
  ecdhSecret.bytes = *ecdh;
  OPENSSL_cleanse(ecdh->data(), ecdh->size());

  // RFC 8291 section 3.4: the input key from the ECDH secret and auth secret,
  // bound to both public keys; then the content key and nonce from the salt.
  Bytes keyInfo;
  keyInfo.reserve(kKeyInfo.size() + 2 * senderPoint->size());
  // The order is fixed: label, receiver, sender. The browser builds the same bytes, so swapping
  // the points would give it another key.
  keyInfo.insert(keyInfo.end(), kKeyInfo.begin(), kKeyInfo.end());
  keyInfo.insert(keyInfo.end(), receiverPoint->begin(), receiverPoint->end());
  keyInfo.insert(keyInfo.end(), senderPoint->begin(), senderPoint->end());
  Secret<32> ikm;
  Secret<16> cek;
  Secret<12> nonce;
  // The || chain also sets the order: the first call fills ikm, which the other two read. They
  // share salt and input key, so only the label separates the content key from the nonce.
  if (!hkdf(*auth, ecdhSecret.bytes, keyInfo, ikm.data(), 32) ||
      !hkdf(salt, ikm.bytes, bytesOf(kCekInfo), cek.data(), 16) ||
      !hkdf(salt, ikm.bytes, bytesOf(kNonceInfo), nonce.data(), 12))
    return fail(p256::opensslError("failed to derive content key"));

  // One byte must stay free for the delimiter: a plaintextSize of 100 takes at most 99 payload
  // bytes.
  if (payload.size() >= options.plaintextSize) return fail("payload has exceeded the maximum length");
  if (options.plaintextSize > kRecordSize - kTagSize) return fail("record exceeds the record size");

  // Header (RFC 8188 section 2.1): salt, record size, key id = sender key.
  std::string body(kHeaderSize + options.plaintextSize + kTagSize, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(body.data());
  std::memcpy(out, salt.data(), salt.size());
  // The size goes out in big-endian order; 4096, for example, would be written as 0, 0, 16, 0.
  out[16] = std::uint8_t(kRecordSize >> 24);
  out[17] = std::uint8_t(kRecordSize >> 16);
  out[18] = std::uint8_t(kRecordSize >> 8);
  out[19] = std::uint8_t(kRecordSize);
  out[20] = std::uint8_t(senderPoint->size());
  std::memcpy(out + 21, senderPoint->data(), senderPoint->size());

  // The plaintext is laid out in place (payload, delimiter, zeros already
  // there) and encrypted where it lies.
  std::uint8_t* record = out + kHeaderSize;
  if (!payload.empty()) std::memcpy(record, payload.data(), payload.size());
  // 0x02 marks the last record. The zeros after it are padding, so the body's length depends on
  // plaintextSize and not on the payload.
  record[payload.size()] = 0x02;

  EVP_CIPHER* cipher = aesGcmAlgorithm();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
  // This is record number 0, so the derived nonce is used unchanged. The tag exists only after the
  // final call, and it goes right behind the ciphertext.
  if (!cipher || !ctx || EVP_EncryptInit_ex2(ctx.get(), cipher, cek.data(), nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), record, &n, record, int(options.plaintextSize)) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), record + n, &m) != 1 || std::size_t(n + m) != options.plaintextSize ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, int(kTagSize), record + options.plaintextSize) != 1)
    return fail(p256::opensslError("failed to encrypt payload"));
  return body;
}

Result<std::string> encryptPayload(const PushSubscriptionKeys& keys, std::string_view payload) {
  return encryptRecord(keys, payload, RecordOptions{});
}

}  // namespace sunup::push
