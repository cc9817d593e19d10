#include "http/site/fixed_entities.h"

#include <gtest/gtest.h>

#include "http/server/content_sniffing.h"
#include "push/crypto/vapid_keys.h"

namespace sunup::http {
namespace {

TEST(FixedEntitiesTest, TheVAPIDKeyIsPlainTextWhateverItsFirstLetters) {
  // A P-256 point starts with 0x04, so its text starts with "B" and one of
  // A–P: one key in sixteen begins with "BM", which sniffs as a BMP image.
  std::string key;
  for (int i = 0; i < 1000 && !key.starts_with("BM"); ++i) key = push::generateVAPIDKeyPair().value().publicKey;
  ASSERT_TRUE(key.starts_with("BM"));
  ASSERT_EQ(detectContentType(key), "image/bmp");  // what a sniffed answer would say
  FixedEntities fixed(supportedLocations(), key);
  EXPECT_EQ(fixed.vapidKey().contentType, "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace sunup::http
