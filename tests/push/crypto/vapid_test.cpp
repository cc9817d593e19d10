/*
 * Checks the VAPID Authorization value as exact text, and how long a signed token is reused.
 * Fixture supplies a generated key pair and a clock the test sets by hand; a signer built from
 * them turns an audience into a header value, and parse() takes that apart into the JWT's header
 * and claims. Those are compared as strings, so key order and escaping count. The signature is not
 * verified here. The last test leaves the signer out and looks at the errors of parseVAPIDKeyPair
 * alone.
 */
#include "push/crypto/vapid.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "push/crypto/vapid_keys.h"

namespace sunup::push {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::system_clock::time_point;

// 2026-12-20 07:00:00 UTC.
constexpr TimePoint kStart{std::chrono::seconds(1797750000)};

// Both hold the decoded JSON text, not a parsed object; parsing would hide differences in key
// order and escapes.
struct Token {
  std::string header, claims;
};

// Splits "vapid t=<jwt>, k=<key>" and decodes the JWT's first two parts.
Token parse(const std::string& authorization) {
  const std::string prefix = "vapid t=";
  EXPECT_TRUE(authorization.starts_with(prefix)) << authorization;
  // The second argument of substr is a length, hence the subtraction of the prefix.
  auto jwt = authorization.substr(prefix.size(), authorization.find(", k=") - prefix.size());
  auto dot1 = jwt.find('.');
  // The second part lies between the dots: in "aa.bb.cc" they are at 2 and 5, so it starts at 3
  // and is 5 - 2 - 1 = 2 long. What follows the second dot, the signature, is dropped.
  auto dot2 = jwt.find('.', dot1 + 1);
  auto text = [](std::string_view part) {
    auto b = base64::decodeRawURL(part).value();
    return std::string(b.begin(), b.end());
  };
  return {text(jwt.substr(0, dot1)), text(jwt.substr(dot1 + 1, dot2 - dot1 - 1))};
}

// The signer's clock captures this, so assigning now moves time for signers already made. The
// Fixture must outlive them and stay at the same address.
struct Fixture {
  VAPIDKeyTexts keys = generateVAPIDKeyPair().value();
  TimePoint now = kStart;

  std::unique_ptr<VAPIDSigner> signer(std::string_view subject) {
    auto s = VAPIDSigner::create(subject, parseVAPIDKeyPair(keys.publicKey, keys.privateKey).value(),
                                 [this] { return now; });
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
};

TEST(VAPIDTest, WritesClaimsInOrderWithTheSubjectRule) {
  struct Case {
    std::string subject, wantSub;
  } cases[] = {
      {"ops@example.org", R"("mailto:ops@example.org")"},
      {"mailto:ops@example.org", R"("mailto:ops@example.org")"},
      {"MailTo:ops@example.org", R"("MailTo:ops@example.org")"},
      {"mailto", R"("mailto:mailto")"},
      {"https://example.org/contact", R"("https://example.org/contact")"},
      {"https:", R"("https:")"},
      {"HTTPS://example.org", R"("HTTPS://example.org")"},
      {"http://example.org", R"("mailto:http://example.org")"},
      {"a\"b<c>&\n\xff", R"("mailto:a\"b\u003cc\u003e\u0026\n\ufffd")"},
  };
  Fixture f;
  for (const auto& c : cases) {
    auto auth = f.signer(c.subject)->authorization("https://push.example.net:8443");
    ASSERT_TRUE(auth) << auth.error().message();
    Token t = parse(*auth);
    EXPECT_EQ(t.header, R"({"alg":"ES256","typ":"JWT"})");
    // exp is the clock plus 12 hours: 1797750000 + 43200 = 1797793200. The audience keeps its
    // port.
    EXPECT_EQ(t.claims, R"({"aud":"https://push.example.net:8443","exp":1797793200,"sub":)" + c.wantSub + "}")
        << c.subject;
    EXPECT_TRUE(auth->ends_with(", k=" + f.keys.publicKey));
  }
}

TEST(VAPIDTest, ReusesATokenPerOriginForAnHour) {
  Fixture f;
  auto signer = f.signer("ops@example.org");
  // Returns the claims only. exp moves with the clock, so equal claims at two different times mean
  // the earlier token was reused.
  auto exp = [&](std::string_view audience) {
    auto auth = signer->authorization(audience);
    EXPECT_TRUE(auth) << auth.error().message();
    return parse(*auth).claims;
  };
  const std::string first = exp("https://a.example.net");
  EXPECT_NE(first.find(R"("exp":1797793200)"), std::string::npos);

  // One second short of the hour, so the first origin still gets its old token. The second origin
  // is new and is signed now: 1797750000 + 3599 + 43200 = 1797796799.
  f.now = kStart + 59min + 59s;
  EXPECT_EQ(exp("https://a.example.net"), first);
  const std::string other = exp("https://b.example.net");
  EXPECT_NE(other.find(R"("exp":1797796799)"), std::string::npos) << other;

  // Exactly one hour is already too old, so the first origin's token is renewed with exp
  // 1797796800. The second origin's token is one second old and stays, which shows that age is
  // counted per origin.
  f.now = kStart + 1h;
  const std::string renewed = exp("https://a.example.net");
  EXPECT_NE(renewed.find(R"("exp":1797796800)"), std::string::npos) << renewed;
  EXPECT_EQ(exp("https://b.example.net"), other);

  // A clock that steps back does not keep a token made "later".
  f.now = kStart;
  EXPECT_NE(exp("https://a.example.net"), renewed);
}

TEST(VAPIDTest, PaddedKeyTextsSignWithTheUnpaddedPublicKey) {
  VAPIDKeyTexts keys = generateVAPIDKeyPair().value();
  // Pads to a multiple of four: a 65-byte key is 87 characters and gets one '='. The outer % 4
  // turns a pad of 4 into 0 when the length already fits.
  auto pad = [](std::string s) { return s.append((4 - s.size() % 4) % 4, '='); };
  auto auth = VAPIDSigner::create("x", parseVAPIDKeyPair(pad(keys.publicKey), pad(keys.privateKey)).value());
  ASSERT_TRUE(auth) << auth.error().message();
  auto header = (*auth)->authorization("https://push.example.net");
  ASSERT_TRUE(header);
  EXPECT_TRUE(header->ends_with(", k=" + keys.publicKey)) << *header;
  // A missing key pair is refused when the signer is created, not at the first signature.
  EXPECT_FALSE(VAPIDSigner::create("x", nullptr));
}

// Each message starts with the name of the setting at fault, so the wording is compared whole.
// With the two keys swapped both texts are wrong, and the expected message shows that the public
// one is reported first.
TEST(VAPIDTest, KeyPairCheckNamesTheProblem) {
  VAPIDKeyTexts keys = generateVAPIDKeyPair().value();
  VAPIDKeyTexts other = generateVAPIDKeyPair().value();
  auto pad = [](std::string s) { return s.append((4 - s.size() % 4) % 4, '='); };
  // The public point of private scalar 1 is the curve's generator G (SEC 2).
  const std::string one = base64::encodeRawURL(std::string(31, '\0') + '\x01');
  const std::string generator =
      "BGsX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU";
  struct Case {
    const char* name;
    std::string publicKey, privateKey, wantError;  // "" for a sound pair
  } cases[] = {
      {"a generated pair", keys.publicKey, keys.privateKey, ""},
      {"padded texts", pad(keys.publicKey), pad(keys.privateKey), ""},
      {"scalar 1 and the generator", generator, one, ""},
      {"public key of another pair", other.publicKey, keys.privateKey,
       "VAPID_PUBLIC_KEY_BASE64 is not the public key of VAPID_PRIVATE_KEY_BASE64"},
      {"the two swapped", keys.privateKey, keys.publicKey,
       "VAPID_PUBLIC_KEY_BASE64 is not a 65-byte uncompressed P-256 point"},
      {"public key not base64", "a/b", keys.privateKey,
       "VAPID_PUBLIC_KEY_BASE64 is not URL-safe base64: illegal base64 data at input byte 1"},
      {"private key not base64", keys.publicKey, "a+b",
       "VAPID_PRIVATE_KEY_BASE64 is not URL-safe base64: illegal base64 data at input byte 1"},
      {"private key zero", keys.publicKey, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
       "VAPID_PRIVATE_KEY_BASE64 is not a P-256 private key: P-256 private key is out of range"},
      {"private key past the order", keys.publicKey, "__________________________________________8",
       "VAPID_PRIVATE_KEY_BASE64 is not a P-256 private key: P-256 private key is out of range"},
      {"private key too short", keys.publicKey, "AQID",
       "VAPID_PRIVATE_KEY_BASE64 is not a P-256 private key: P-256 private key must be 32 bytes, got 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseVAPIDKeyPair(c.publicKey, c.privateKey);
    // Success is mapped to the empty string, so sound and broken pairs share one comparison.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.wantError);
  }
}

}  // namespace
}  // namespace sunup::push
