/*
 * Checks the base64 encoders and decoders against fixed texts, both ways for good input and by
 * refusal for malformed input.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

namespace sunup::base64 {
namespace {

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 4648 section 10 vectors, plus bytes that differ between the alphabets.
TEST(Base64Test, EncodesRFCVectorsInEveryForm) {
  struct Case {
    std::string in, std, url, rawURL;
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
  // The last row tells the alphabets apart: fb ff bf splits into the six-bit values 62, 63, 62,
  // 63, written +/+/ or -_-_. decodeURLAnyPadding must take both the padded and the bare form.
  for (const auto& c : cases) {
    EXPECT_EQ(encodeStd(bytes(c.in)), c.std);
    EXPECT_EQ(encodeURL(bytes(c.in)), c.url);
    EXPECT_EQ(encodeRawURL(bytes(c.in)), c.rawURL);
    EXPECT_EQ(decodeStd(c.std).value(), bytes(c.in));
    EXPECT_EQ(decodeURL(c.url).value(), bytes(c.in));
    EXPECT_EQ(decodeRawURL(c.rawURL).value(), bytes(c.in));
    EXPECT_EQ(decodeURLAnyPadding(c.url).value(), bytes(c.in));
    EXPECT_EQ(decodeURLAnyPadding(c.rawURL).value(), bytes(c.in));
  }
}

// Each row breaks one rule. "Zm9vY" leaves a lone character, six bits, too few for a byte. "Zh"
// would decode to "f" like "Zg", but its four unused bits are 0001 instead of zero.
TEST(Base64Test, RefusesMalformedText) {
  struct Case {
    const char* name;
    Result<Bytes> (*decoder)(std::string_view);
    std::string text;
  } cases[] = {
      {"std missing padding", decodeStd, "Zg"},
      {"std url alphabet", decodeStd, "-_-_"},
      {"url std alphabet", decodeURL, "+/+/"},
      {"raw with padding", decodeRawURL, "Zg=="},
      {"single leftover char", decodeRawURL, "Zm9vY"},
      {"line break", decodeStd, "Zm9v\nYmFy"},
      {"non-zero trailing bits", decodeRawURL, "Zh"},
      {"three pads", decodeStd, "Z==="},
      {"any padding junk", decodeURLAnyPadding, "Zm9v!"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(c.decoder(c.text).has_value()) << c.name;
  }
  // The reported offset counts from zero: "Zm9v" fills 0 to 3, so "!" is byte 4.
  EXPECT_EQ(decodeStd("Zm9v!AAA").error().message(), "illegal base64 data at input byte 4");
}

}  // namespace
}  // namespace sunup::base64
