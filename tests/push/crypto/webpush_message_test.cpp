/*
 * Runs preparePush over a table of delivery settings and compares the headers of the request it
 * prepares, or the error it gives back. No message is sent: the endpoint is only an argument. The
 * keys are the fixed ones of receiverKeys, while the VAPID pair is new on each run, so the
 * Authorization header is checked by name and place but not by value.
 */
#include "push/crypto/webpush_message.h"

#include <gtest/gtest.h>

#include "core/base64.h"
#include "push/crypto/vapid_keys.h"

namespace sunup::push {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// RFC 8291 appendix A: the user agent's public key and auth secret.
KeyBytes receiverKeys(base64::Bytes& auth, base64::Bytes& p256dh) {
  // The caller's buffers are filled and the returned KeyBytes is built from them, so the caller
  // keeps both alive for as long as it uses the keys.
  auth = base64::decodeRawURL("BTBZMqHH6r4Tts7J_aSIgg").value();
  p256dh = base64::decodeRawURL(
               "BCVxsr7N_eNgVRqvHtD0zTZsEc6-VV-JvLexhqUzORcxaOzi6-AYWXvTBHm4bjyPjs7Vd8pZGH6SRpkNtoIAiw4")
               .value();
  return {auth, p256dh};
}

TEST(WebpushMessageTest, DeliveryBecomesTheRFC8030Headers) {
  VAPIDKeyTexts vapid = generateVAPIDKeyPair().value();
  auto signer = VAPIDSigner::create("ops@example.org", parseVAPIDKeyPair(vapid.publicKey, vapid.privateKey).value());
  ASSERT_TRUE(signer);
  base64::Bytes auth, p256dh;
  const KeyBytes keys = receiverKeys(auth, p256dh);
  struct Case {
    const char* name;
    Delivery delivery;
    Headers want;  // between Content-Type and Authorization
    // Null means the request must be prepared; otherwise a part of the expected message.
    const char* error;
  } cases[] = {
      {"all three", {std::chrono::seconds(61200), "london", Urgency::normal},
       {{"TTL", "61200"}, {"Topic", "london"}, {"Urgency", "normal"}}, nullptr},
      {"no topic, no urgency", {std::chrono::seconds(0), "", Urgency::none}, {{"TTL", "0"}}, nullptr},
      {"very low", {std::chrono::seconds(5), "", Urgency::veryLow}, {{"TTL", "5"}, {"Urgency", "very-low"}}, nullptr},
      {"a topic of 32 characters", {std::chrono::seconds(5), std::string(32, 'a'), Urgency::high},
       {{"TTL", "5"}, {"Topic", std::string(32, 'a')}, {"Urgency", "high"}}, nullptr},
      {"every URL-safe base64 character", {std::chrono::seconds(5), "AZaz09-_", Urgency::low},
       {{"TTL", "5"}, {"Topic", "AZaz09-_"}, {"Urgency", "low"}}, nullptr},
      {"a topic of 33 characters", {std::chrono::seconds(5), std::string(33, 'a'), Urgency::none}, {},
       "is not up to 32 characters of the URL-safe base64 alphabet"},
      {"a topic with a blank", {std::chrono::seconds(5), "new york", Urgency::none}, {},
       "is not up to 32 characters of the URL-safe base64 alphabet"},
      {"a topic with a line break", {std::chrono::seconds(5), "a\r\nX-Evil: 1", Urgency::none}, {},
       "is not up to 32 characters of the URL-safe base64 alphabet"},
      {"a negative time to live", {std::chrono::seconds(-1), "", Urgency::none}, {},
       "time to live must not be negative"},
  };
  // TTL is sent even when it is 0, while an empty topic and Urgency::none leave their headers out.
  // A topic with a line break must be refused, or its second line would read as a header of its
  // own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = preparePush(keys, "https://push.example.net/send/1", "{}", c.delivery, **signer);
    if (c.error) {
      ASSERT_FALSE(req);
      EXPECT_NE(req.error().message().find(c.error), std::string::npos) << req.error().message();
      continue;
    }
    ASSERT_TRUE(req) << req.error().message();
    // Three headers surround the wanted ones, so the "all three" case has 3 + 3 = 6. The size is
    // asserted first because the iterator arithmetic below needs at least three.
    ASSERT_EQ(req->headers.size(), c.want.size() + 3);
    EXPECT_EQ(req->headers.front().first, "Content-Encoding");
    EXPECT_EQ(req->headers[1].first, "Content-Type");
    EXPECT_EQ(Headers(req->headers.begin() + 2, req->headers.end() - 1), c.want);
    EXPECT_EQ(req->headers.back().first, "Authorization");
  }
}

}  // namespace
}  // namespace sunup::push
