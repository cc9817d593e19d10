#include "push/crypto/webpush_encryption.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>

#include "core/base64.h"
#include "push/crypto/p256_ecdh.h"
#include "push/crypto/p256_key.h"

namespace sunup::push {
namespace {

using Bytes = base64::Bytes;

// Fetched once: an implicit fetch by name looks the algorithm up in OpenSSL's
// provider store, under global locks, on every use. The objects are only
// read afterwards and are meant to be shared between threads.
EVP_CIPHER* aesGCMAlgorithm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  return cipher;
}

const EVP_MD* sha256Algorithm() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct DigestCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using DigestCtx = std::unique_ptr<EVP_MD_CTX, DigestCtxFree>;

// Wipes a secret buffer on every exit.
template <std::size_t N>
struct Secret {
  std::array<std::uint8_t, N> bytes{};
  ~Secret() { OPENSSL_cleanse(bytes.data(), N); }
  std::uint8_t* data() { return bytes.data(); }
};

// HMAC-SHA-256 (RFC 2104) of the concatenated `parts` under `key`, on one
// digest context: for inputs this short, EVP_MAC's layers of contexts cost
// more than the hashing.
bool hmac(EVP_MD_CTX* md, std::span<const std::uint8_t> key, std::span<const std::span<const std::uint8_t>> parts,
          std::array<std::uint8_t, 32>& out) {
  constexpr std::size_t kBlock = 64;
  Secret<kBlock> pad;
  Secret<32> inner;
  const EVP_MD* sha256 = sha256Algorithm();
  if (!sha256) return false;
  if (key.size() > kBlock) {
    unsigned int n = 0;
    if (EVP_DigestInit_ex2(md, sha256, nullptr) != 1 || EVP_DigestUpdate(md, key.data(), key.size()) != 1 ||
        EVP_DigestFinal_ex(md, pad.data(), &n) != 1)
      return false;
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  for (auto& b : pad.bytes) b ^= 0x36;
  unsigned int n = 0;
  if (EVP_DigestInit_ex2(md, sha256, nullptr) != 1 || EVP_DigestUpdate(md, pad.data(), kBlock) != 1) return false;
  for (auto part : parts)
    if (!part.empty() && EVP_DigestUpdate(md, part.data(), part.size()) != 1) return false;
  if (EVP_DigestFinal_ex(md, inner.data(), &n) != 1) return false;
  for (auto& b : pad.bytes) b ^= 0x36 ^ 0x5c;
  return EVP_DigestInit_ex2(md, sha256, nullptr) == 1 && EVP_DigestUpdate(md, pad.data(), kBlock) == 1 &&
         EVP_DigestUpdate(md, inner.data(), inner.bytes.size()) == 1 && EVP_DigestFinal_ex(md, out.data(), &n) == 1 &&
         n == out.size();
}

// HKDF-SHA-256 (RFC 5869) extract.
bool hkdfExtract(EVP_MD_CTX* ctx, std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                 Secret<32>& prk) {
  return hmac(ctx, salt, {&ikm, 1}, prk.bytes);
}

// HKDF-SHA-256 expand for at most one block of output; the info is the
// concatenation of `info`.
template <std::size_t N>
bool hkdfExpand(EVP_MD_CTX* ctx, const Secret<32>& prk, std::initializer_list<std::span<const std::uint8_t>> info,
                Secret<N>& out) {
  static_assert(N <= 32);
  static const std::uint8_t counter = 0x01;
  std::array<std::span<const std::uint8_t>, 4> parts;
  if (info.size() >= parts.size()) return false;
  std::copy(info.begin(), info.end(), parts.begin());
  parts[info.size()] = {&counter, 1};
  Secret<32> t;
  if (!hmac(ctx, prk.bytes, {parts.data(), info.size() + 1}, t.bytes)) return false;
  std::memcpy(out.data(), t.data(), N);
  return true;
}

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

constexpr std::string_view kKeyInfo("WebPush: info\0", 14);
constexpr std::string_view kCekInfo("Content-Encoding: aes128gcm\0", 28);
constexpr std::string_view kNonceInfo("Content-Encoding: nonce\0", 24);

}  // namespace

Result<base64::Bytes> decodeKeyText(std::string_view text) {
  std::string padded(text);
  padded.append((4 - padded.size() % 4) % 4, '=');
  if (auto b = base64::decodeStd(padded)) return b;
  return base64::decodeURL(padded);
}

Result<std::string> encryptRecord(const PushSubscriptionKeys& keys, std::string_view payload,
                                  const RecordOptions& options) {
  auto auth = decodeKeyText(keys.auth);
  if (!auth) return fail(auth.error());
  auto receiverPoint = decodeKeyText(keys.p256dh);
  if (!receiverPoint) return fail(receiverPoint.error());
  return encryptRecord(KeyBytes{*auth, *receiverPoint}, payload, options);
}

namespace {

// The salt and the sender's key pair of one message: the given ones, or
// fresh ones.
Result<void> senderSecrets(const RecordOptions& options, std::array<std::uint8_t, 16>& salt, p256::KeyPair& sender) {
  if (options.secrets) {
    salt = options.secrets->salt;
    return p256::keyPairFromScalar(options.secrets->senderPrivateKey, sender);
  }
  // This thread's generator, used directly: RAND_bytes takes a global lock
  // on every call.
  EVP_RAND_CTX* rng = RAND_get0_public(nullptr);
  if (!rng || EVP_RAND_generate(rng, salt.data(), salt.size(), 0, 0, nullptr, 0) != 1)
    return fail(p256::opensslError("failed to draw salt"));
  return p256::generateKeyPair(sender);
}

}  // namespace

Result<std::string> encryptRecord(const KeyBytes& keys, std::string_view payload, const RecordOptions& options) {
  const auto& auth = keys.auth;
  const auto& receiverPoint = keys.p256dh;

  std::array<std::uint8_t, 16> salt;
  p256::KeyPair sender;
  if (auto made = senderSecrets(options, salt, sender); !made) return fail(made.error());
  const p256::Point& senderPoint = sender.publicKey;

  auto receiver = p256::decodePoint(receiverPoint);
  if (!receiver) return fail("Unmarshal Error: Public key is not a valid point on the curve");

  auto ecdh = p256::sharedSecret(sender.privateKey, *receiver);
  if (!ecdh) return fail("Encryption error: ECDH shared secret isn't on curve");
  Secret<32> ecdhSecret;
  ecdhSecret.bytes = *ecdh;
  OPENSSL_cleanse(ecdh->data(), ecdh->size());

  // RFC 8291 section 3.4: the input key from the ECDH secret and auth secret,
  // bound to both public keys; then the content key and nonce from the salt.
  DigestCtx mac(EVP_MD_CTX_new());
  Secret<32> prkKey, ikm, prk;
  Secret<16> cek;
  Secret<12> nonce;
  if (!mac || !hkdfExtract(mac.get(), auth, ecdhSecret.bytes, prkKey) ||
      !hkdfExpand(mac.get(), prkKey, {bytesOf(kKeyInfo), receiverPoint, senderPoint}, ikm) ||
      !hkdfExtract(mac.get(), salt, ikm.bytes, prk) || !hkdfExpand(mac.get(), prk, {bytesOf(kCekInfo)}, cek) ||
      !hkdfExpand(mac.get(), prk, {bytesOf(kNonceInfo)}, nonce))
    return fail(p256::opensslError("failed to derive content key"));

  if (payload.size() >= options.plaintextSize) return fail("payload has exceeded the maximum length");
  if (options.plaintextSize > kRecordSize - kTagSize) return fail("record exceeds the record size");

  // Header (RFC 8188 section 2.1): salt, record size, key id = sender key.
  std::string body(kHeaderSize + options.plaintextSize + kTagSize, '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(body.data());
  std::memcpy(out, salt.data(), salt.size());
  out[16] = std::uint8_t(kRecordSize >> 24);
  out[17] = std::uint8_t(kRecordSize >> 16);
  out[18] = std::uint8_t(kRecordSize >> 8);
  out[19] = std::uint8_t(kRecordSize);
  out[20] = std::uint8_t(senderPoint.size());
  std::memcpy(out + 21, senderPoint.data(), senderPoint.size());

  // The plaintext is laid out in place (payload, delimiter, zeros already
  // there) and encrypted where it lies.
  std::uint8_t* record = out + kHeaderSize;
  if (!payload.empty()) std::memcpy(record, payload.data(), payload.size());
  record[payload.size()] = 0x02;

  EVP_CIPHER* cipher = aesGCMAlgorithm();
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  int n = 0, m = 0;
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

Result<std::string> encryptPayload(const KeyBytes& keys, std::string_view payload) {
  return encryptRecord(keys, payload, RecordOptions{});
}

}  // namespace sunup::push
