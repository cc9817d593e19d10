/*
 * Holds message encryption to the worked example of RFC 8291 and to the fixed size of a record.
 * encryptRecord takes the salt and sender key from the caller, which makes its output repeatable,
 * so rfcRecord can be compared byte for byte with the published body. encryptPayload draws its own
 * secrets, so its tests look at sizes, header bytes and differences between two messages. The key
 * texts go in as strings, and decoding them is part of what is tested.
 */
#include "push/crypto/webpush_encryption.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/base64.h"

namespace sunup::push {
namespace {

// RFC 8291 Appendix A.
constexpr std::string_view kUaPublic =
    "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4";
constexpr std::string_view kAuth = "BTBZMqHH6r4Tts7J_aSIgg";
constexpr std::string_view kAsPrivate = "yfWPiYE-n46HLnH0KqZOF1fJJU3MYrct3AELtAQ-oRw";
constexpr std::string_view kSalt = "DGv6ra1nlYgDCS1FRnbzlw";
constexpr std::string_view kPlaintext = "When I grow up, I want to be a watermelon";
constexpr std::string_view kBody =
    "DGv6ra1nlYgDCS1FRnbzlwAAEABBBP4z9KsN6nGRTbVYI_c7VJSPQTBtkgcy27ml"
    "mlMoZIIgDll6e3vCYLocInmYWAmS6TlzAC8wEqKK6PBru3jl7A_yl95bQpu6cVPT"
    "pK4Mqgkf1CXztLVBSt2Ks3oZwbuwXPXLWyouBWLVWGNWQexSgSxsj_Qulcy4a-fN";

// std::copy does no bounds check on its target, so the decoded texts must not be longer than the
// fields they fill.
MessageSecrets rfcSecrets() {
  MessageSecrets s;
  auto priv = base64::decodeRawURL(kAsPrivate).value();
  auto salt = base64::decodeRawURL(kSalt).value();
  std::copy(priv.begin(), priv.end(), s.senderPrivateKey.begin());
  std::copy(salt.begin(), salt.end(), s.salt.begin());
  return s;
}

// The RFC's record is unpadded: the payload and its delimiter only.
Result<std::string> rfcRecord(const PushSubscriptionKeys& keys) {
  // The record size counts the delimiter byte: 41 bytes of plaintext + 1 = 42, which leaves no
  // room for padding. A larger size would add padding and change the ciphertext.
  return encryptRecord(keys, kPlaintext, RecordOptions{kPlaintext.size() + 1, rfcSecrets()});
}

// Changes only the two characters in which the alphabets differ; padding is left to padded(), so
// the cases can combine the two freely.
std::string toStd(std::string_view url) {
  std::string s(url);
  std::replace(s.begin(), s.end(), '-', '+');
  std::replace(s.begin(), s.end(), '_', '/');
  return s;
}

std::string padded(std::string_view text) {
  std::string s(text);
  // kAuth has 22 characters and gets two '=', kUaPublic has 87 and gets one.
  s.append((4 - s.size() % 4) % 4, '=');
  return s;
}

TEST(WebpushEncryptionTest, ReproducesRFC8291Example) {
  auto body = rfcRecord({std::string(kAuth), std::string(kUaPublic)});
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(base64::encodeRawURL(*body), kBody);
}

TEST(WebpushEncryptionTest, DecodesKeyTextsInEitherAlphabet) {
  // 65 bytes: the 0x04 prefix, then X and Y of 32 bytes each. The malformed points below are all
  // made from this valid one, so each differs from it in one respect.
  auto point = base64::decodeRawURL(kUaPublic).value();
  auto text = [](base64::Bytes b) { return base64::encodeRawURL(b); };
  base64::Bytes compressed(point.begin(), point.begin() + 33);
  // The compressed form is X behind 0x02 or 0x03, chosen by whether Y is even or odd; point[64] is
  // Y's last byte. It names the same point, yet must be refused.
  compressed[0] = 0x02 | (point[64] & 1);
  base64::Bytes noPrefix(point.begin() + 1, point.end());
  base64::Bytes hybrid = point;
  // The hybrid form keeps both coordinates but puts Y's parity in the prefix, 0x06 or 0x07. Its
  // length is right, so a check of the length alone would let it through.
  hybrid[0] = 0x06 | (point[64] & 1);
  base64::Bytes offCurve = point;
  // Length and prefix remain valid here, so only the curve equation can reject it.
  offCurve[64] ^= 1;
  std::string mixed(kUaPublic);
  // The rest of the text still contains '-' and '_', so with a '+' it fits neither alphabet.
  mixed[0] = '+';

  const std::string notOnCurve = "Unmarshal Error: Public key is not a valid point on the curve";
  struct Case {
    const char* name;
    std::string auth, p256dh;
    std::string wantError;  // empty: the RFC's body
  } cases[] = {
      {"url unpadded", std::string(kAuth), std::string(kUaPublic), ""},
      {"url padded", padded(kAuth), padded(kUaPublic), ""},
      {"std unpadded", toStd(kAuth), toStd(kUaPublic), ""},
      {"std padded", padded(toStd(kAuth)), padded(toStd(kUaPublic)), ""},
      {"mixed forms", padded(toStd(kAuth)), std::string(kUaPublic), ""},
      {"empty texts", "", "", notOnCurve},
      {"empty p256dh", std::string(kAuth), "", notOnCurve},
      {"compressed point", std::string(kAuth), text(compressed), notOnCurve},
      {"64 bytes", std::string(kAuth), text(noPrefix), notOnCurve},
      {"hybrid point", std::string(kAuth), text(hybrid), notOnCurve},
      {"off the curve", std::string(kAuth), text(offCurve), notOnCurve},
      {"both alphabets", std::string(kAuth), mixed, "illegal base64 data at input byte 0"},
      {"bad auth", "A", std::string(kUaPublic), "illegal base64 data at input byte 1"},
  };
  for (const auto& c : cases) {
    // The secrets are fixed, so getting the RFC's body again proves that an accepted spelling
    // decoded to the same key bytes.
    auto body = rfcRecord({c.auth, c.p256dh});
    if (c.wantError.empty()) {
      ASSERT_TRUE(body) << c.name << ": " << body.error().message();
      EXPECT_EQ(base64::encodeRawURL(*body), kBody) << c.name;
    } else {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().message(), c.wantError) << c.name;
    }
  }
}

TEST(WebpushEncryptionTest, EveryBodyFillsTheRecord) {
  const PushSubscriptionKeys keys{std::string(kAuth), std::string(kUaPublic)};
  // The explicit std::size_t gives the braced list a single element type, which the loop needs to
  // deduce it. The sizes are the two ends of the allowed range and one in between.
  for (std::size_t size : {std::size_t{0}, std::size_t{41}, kMaxPayloadSize}) {
    auto body = encryptPayload(keys, std::string(size, 'x'));
    ASSERT_TRUE(body) << size << ": " << body.error().message();
    EXPECT_EQ(body->size(), kRecordSize) << size;
  }
  // One byte over the limit is an error; the payload is neither cut nor spread over a second
  // record.
  auto tooLong = encryptPayload(keys, std::string(kMaxPayloadSize + 1, 'x'));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "payload has exceeded the maximum length");

  // An empty auth secret is used as it is.
  auto noAuth = encryptPayload({"", std::string(kUaPublic)}, "hi");
  ASSERT_TRUE(noAuth) << noAuth.error().message();
  EXPECT_EQ(noAuth->size(), kRecordSize);
}

TEST(WebpushEncryptionTest, DrawsFreshSaltAndKeyPerMessage) {
  const PushSubscriptionKeys keys{std::string(kAuth), std::string(kUaPublic)};
  auto a = encryptPayload(keys, kPlaintext);
  auto b = encryptPayload(keys, kPlaintext);
  ASSERT_TRUE(a && b);
  // The body opens with the salt in bytes 0 to 15, the record size in 16 to 19, the key id length
  // in 20 and the sender's public key in 21 to 85. Both the salt and the key must differ even
  // though keys and payload are the same.
  EXPECT_NE(a->substr(0, 16), b->substr(0, 16));
  EXPECT_NE(a->substr(21, 65), b->substr(21, 65));
  // The record size and key id length are fixed.
  EXPECT_EQ(a->substr(16, 5), std::string("\x00\x00\x10\x00\x41", 5));
}

}  // namespace
}  // namespace sunup::push
