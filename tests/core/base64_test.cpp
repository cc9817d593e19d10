/*
 * Checks the standard, URL-safe and unpadded URL-safe base64 forms in both directions, then the
 * texts the decoders must refuse. Both tests run a table of cases through the encoders and
 * decoders, which return a Result instead of throwing on bad input.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace sunup::base64 {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 4648 section 10 vectors, plus bytes that differ between the alphabets.
TEST(Base64Test, EncodesRfcVectorsInEveryForm) {
  // The last row shows where the alphabets part: fb ff bf splits into the six-bit values 62, 63,
  // 62, 63, which are "+/+/" in one and "-_-_" in the other.
  struct Case {
    std::string in, std, url, rawUrl;
  } cases[] = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeStd(bytes(c.in)), c.std);
    EXPECT_EQ(encodeUrl(bytes(c.in)), c.url);
    EXPECT_EQ(encodeRawUrl(bytes(c.in)), c.rawUrl);
    EXPECT_EQ(decodeStd(c.std).value(), bytes(c.in));
    EXPECT_EQ(decodeUrl(c.url).value(), bytes(c.in));
    EXPECT_EQ(decodeRawUrl(c.rawUrl).value(), bytes(c.in));
    EXPECT_EQ(decodeUrlAnyPadding(c.url).value(), bytes(c.in));
    EXPECT_EQ(decodeUrlAnyPadding(c.rawUrl).value(), bytes(c.in));
  }
}

TEST(Base64Test, RefusesMalformedText) {
  // "Zh" fails because one byte uses only the top two bits of the second character, and the low
  // four bits of "h" (100001) are not zero; "Zg" (100000) is the valid spelling of "f".
  struct Case {
    const char* name;
    Result<Bytes> (*decoder)(std::string_view);
    std::string text;
  } cases[] = {
      {"std missing padding", decodeStd, "Zg"},
      {"std url alphabet", decodeStd, "-_-_"},
      {"url std alphabet", decodeUrl, "+/+/"},
      {"raw with padding", decodeRawUrl, "Zg=="},
      {"single leftover char", decodeRawUrl, "Zm9vY"},
      {"line break", decodeStd, "Zm9v\nYmFy"},
      {"non-zero trailing bits", decodeRawUrl, "Zh"},
      {"three pads", decodeStd, "Z==="},
      {"any padding junk", decodeUrlAnyPadding, "Zm9v!"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.decoder(c.text).has_value()) << c.name;
  }
  // The reported offset counts from zero: "Zm9v" fills 0 to 3, so "!" is at 4.
  EXPECT_EQ(decodeStd("Zm9v!AAA").error().message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace sunup::base64
