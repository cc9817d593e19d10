/*
 * Lets a Node script judge complete push messages, so that encryption and signing are not checked
 * merely against themselves. Each test generates receiver and VAPID keys, builds requests with
 * preparePush and collects bodies and Authorization values in one JSON input. The script runs once
 * per test, and its results are matched to the messages by position, so the order in which
 * messages are pushed matters. A receiver key pair is made with the VAPID generator, as both are
 * P-256 pairs.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "push/crypto/vapid_keys.h"
#include "push/crypto/webpush_message.h"
#include "push/transport/url_parts.h"
#include "support/node_script.h"

namespace sunup::push {
namespace {

// 17 hours is 17 * 3600 = 61200 seconds, the TTL header expected below.
const Delivery kDelivery{std::chrono::hours(17), "london", Urgency::normal};

// A subscription's keys as the sender holds them: decoded from the texts.
struct DecodedKeys {
  // Auth comes first, in the same order as in PushSubscriptionKeys; both members have the same
  // type, so the compiler would not notice a swap.
  base64::Bytes auth, p256dh;
  KeyBytes bytes() const { return {auth, p256dh}; }
};
DecodedKeys decoded(const PushSubscriptionKeys& texts) {
  return {decodeKeyText(texts.auth).value(), decodeKeyText(texts.p256dh).value()};
}

nlohmann::json runNodeCheck(const nlohmann::json& input) {
  return testing::runNodeScript("tests/push/crypto/webpush_interop_check.js", input, "http_ece");
}

TEST(WebpushInteropTest, NodeDecryptsBodiesAndVerifiesTokens) {
  VAPIDKeyTexts receiver = generateVAPIDKeyPair().value();
  // The auth secret of a push subscription is 16 bytes long.
  base64::Bytes auth(16);
  ASSERT_EQ(RAND_bytes(auth.data(), int(auth.size())), 1);
  // 2026-12-20 07:00:00 UTC.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797750000));
  VAPIDKeyTexts vapid = generateVAPIDKeyPair().value();
  // The clock always returns now, so exp can be compared as a constant.
  auto signer = VAPIDSigner::create("ops@example.org", parseVAPIDKeyPair(vapid.publicKey, vapid.privateKey).value(),
                                    [&] { return now; });
  ASSERT_TRUE(signer) << signer.error().message();

  std::string binary(kMaxPayloadSize, '\0');
  // Since 7 is odd, the pattern goes through all 256 byte values before it repeats: 3, 10, 17 and
  // so on, reaching 255 at i = 36. Zero bytes and invalid UTF-8 therefore get encrypted too, in a
  // payload of the greatest allowed length.
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = char(i * 7 + 3);
  // The payloads are empty, UTF-8 text and raw bytes at full length. aud is the endpoint's origin:
  // the last one loses its path and query but keeps port 9000.
  struct Message {
    std::string payload, endpoint, aud;
  } messages[] = {
      {"", "https://push.example.net/send/1", "https://push.example.net"},
      {R"({"summary":"Sunny, 21 °C ☀ \u003cfine\u003e","location":"london"})", "https://push.example.net/send/2",
       "https://push.example.net"},
      {binary, "http://127.0.0.1:9000/push/3?x=y", "http://127.0.0.1:9000"},
  };

  // The receiver's keys go out the way browsers write them.
  const DecodedKeys keys = decoded({base64::encodeStd(auth), receiver.publicKey});
  nlohmann::json input = {
      {"receiver", {{"privateKey", receiver.privateKey}, {"auth", base64::encodeRawURL(auth)}}},
      {"messages", nlohmann::json::array()},
  };
  for (const auto& m : messages) {
    // The audience as a send takes it, from the one parse of the endpoint.
    auto req = preparePush(keys.bytes(), splitURL(m.endpoint).value().audience(), m.payload, kDelivery, **signer);
    ASSERT_TRUE(req) << req.error().message();
    EXPECT_EQ(req->body.size(), kRecordSize);
    // The count and the positions are both pinned, so adding or moving a header must be followed
    // here and at the uses of headers.back(), which take Authorization to be the last one.
    ASSERT_EQ(req->headers.size(), 6u);
    EXPECT_EQ(req->headers[0], (std::pair<std::string, std::string>{"Content-Encoding", "aes128gcm"}));
    EXPECT_EQ(req->headers[1], (std::pair<std::string, std::string>{"Content-Type", "application/octet-stream"}));
    EXPECT_EQ(req->headers[2], (std::pair<std::string, std::string>{"TTL", "61200"}));
    EXPECT_EQ(req->headers[3], (std::pair<std::string, std::string>{"Topic", "london"}));
    EXPECT_EQ(req->headers[4], (std::pair<std::string, std::string>{"Urgency", "normal"}));
    EXPECT_EQ(req->headers[5].first, "Authorization");
    // The body is binary and JSON strings must be UTF-8, hence the base64.
    input["messages"].push_back({{"body", base64::encodeRawURL(req->body)}, {"authorization", req->headers[5].second}});
  }
  // An auth secret longer than a SHA-256 block is hashed first as the HMAC
  // key; no browser makes one, but a registration may carry it.
  base64::Bytes longAuth(100);
  ASSERT_EQ(RAND_bytes(longAuth.data(), int(longAuth.size())), 1);
  // The temporary from decoded() lives until the whole statement is done, so the key bytes remain
  // valid during the call.
  auto longReq = preparePush(decoded({base64::encodeStd(longAuth), receiver.publicKey}).bytes(),
                             splitURL(messages[1].endpoint).value().audience(), messages[1].payload, kDelivery,
                             **signer);
  ASSERT_TRUE(longReq) << longReq.error().message();
  // This message brings its own auth secret, because the 16-byte one in the receiver entry is not
  // what it was encrypted with.
  input["messages"].push_back({{"body", base64::encodeRawURL(longReq->body)},
                               {"authorization", longReq->headers.back().second},
                               {"auth", base64::encodeRawURL(longAuth)}});

  nlohmann::json out = runNodeCheck(input);
  ASSERT_TRUE(out.contains("results")) << out.dump();
  ASSERT_EQ(out["results"].size(), std::size(messages) + 1);
  for (std::size_t i = 0; i < out["results"].size(); ++i) {
    const auto& r = out["results"][i];
    // There are three messages and four results. The extra one, at index 3, reused the payload and
    // endpoint of messages[1], so it is compared with that.
    const auto& m = messages[i < std::size(messages) ? i : 1];
    ASSERT_TRUE(r.contains("plaintext")) << i << ": " << r.dump();
    // Compared in base64 because the third payload is not valid UTF-8 and could not be held as
    // JSON text.
    EXPECT_EQ(r["plaintext"], base64::encodeRawURL(m.payload)) << i;
    EXPECT_EQ(r["signatureValid"], true) << i;
    EXPECT_EQ(r["header"], R"({"alg":"ES256","typ":"JWT"})");
    EXPECT_EQ(r["claims"], R"({"aud":")" + m.aud + R"(","exp":1797793200,"sub":"mailto:ops@example.org"})") << i;
  }
}

// Checks the subject after URL parsing rather than as raw text. A scheme written "MAILTO:" differs
// from the documented spelling as a string, but the two give the same href, since parsing
// lowercases the scheme.
TEST(WebpushInteropTest, SubjectFormsReachTheTokenAsPushServicesDocumentThem) {
  VAPIDKeyTexts receiver = generateVAPIDKeyPair().value();
  base64::Bytes auth(16);
  ASSERT_EQ(RAND_bytes(auth.data(), int(auth.size())), 1);
  VAPIDKeyTexts vapid = generateVAPIDKeyPair().value();
  struct Case {
    std::string subject, documented;
  } cases[] = {
      {"ops@example.org", "mailto:ops@example.org"},
      {"mailto:ops@example.org", "mailto:ops@example.org"},
      {"MAILTO:ops@example.org", "mailto:ops@example.org"},
      {"https://example.org/contact", "https://example.org/contact"},
  };
  nlohmann::json input = {
      {"receiver", {{"privateKey", receiver.privateKey}, {"auth", base64::encodeRawURL(auth)}}},
      {"messages", nlohmann::json::array()},
  };
  for (const auto& c : cases) {
    // The subject is fixed when a signer is created, so each case needs a new one. No clock is
    // passed, as exp is not looked at here.
    auto signer = VAPIDSigner::create(c.subject, parseVAPIDKeyPair(vapid.publicKey, vapid.privateKey).value());
    ASSERT_TRUE(signer) << signer.error().message();
    auto req = preparePush(decoded({base64::encodeStd(auth), receiver.publicKey}).bytes(),
                           "https://push.example.net", "{}", Delivery{}, **signer);
    ASSERT_TRUE(req) << req.error().message();
    // The documented spelling travels with the message so that the script can normalize both in
    // the same way.
    input["messages"].push_back({{"body", base64::encodeRawURL(req->body)},
                                 {"authorization", req->headers.back().second},
                                 {"documentedSubject", c.documented}});
  }
  nlohmann::json out = runNodeCheck(input);
  ASSERT_TRUE(out.contains("results")) << out.dump();
  ASSERT_EQ(out["results"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = out["results"][i];
    SCOPED_TRACE(cases[i].subject);
    EXPECT_EQ(r["signatureValid"], true) << r.dump();
    EXPECT_FALSE(r.contains("subjectError")) << r.dump();
    // A result without subjectHref becomes "", which shows up as a failed comparison and not as an
    // exception. The value is wrapped in json so that both sides have the same type.
    EXPECT_EQ(nlohmann::json(r.value("subjectHref", "")), r["documentedHref"]) << r.dump();
  }
}

}  // namespace
}  // namespace sunup::push
