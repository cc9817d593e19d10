/*
 * Tests three helpers on plain values, with no connection involved: classifyTransferEncoding sorts
 * Transfer-Encoding lists, isValidHostValue accepts or refuses Host values, and
 * mustWaitBeforeParsing says whether too few bytes have come to start parsing.
 */
#include "http/server/request_framing.h"

#include <gtest/gtest.h>

namespace sunup::http {
namespace {

// The result is chunked only if that is the sole coding. A well-formed list with other codings
// before a final chunked is unsupported, and the remaining rows are malformed, such as "chunked,
// gzip", where chunked is not last.
TEST(RequestFramingTest, ClassifiesTransferEncodingLists) {
  struct Case {
    const char* value;
    TransferCoding want;
  } cases[] = {
      {"chunked", TransferCoding::chunked},
      {"Chunked", TransferCoding::chunked},
      {" chunked ,", TransferCoding::chunked},  // empty list elements are allowed
      {"identity", TransferCoding::malformed},
      {"xchunked", TransferCoding::malformed},
      {"chunkedx", TransferCoding::malformed},
      {"chunked, gzip", TransferCoding::malformed},
      {"chunked, chunked", TransferCoding::malformed},
      {"chunked;q=1", TransferCoding::malformed},
      {"", TransferCoding::malformed},
      {",", TransferCoding::malformed},
      {"ch\x01unked", TransferCoding::malformed},
      {"gzip chunked", TransferCoding::malformed},
      {"gzip, chunked", TransferCoding::unsupported},
      {"deflate;level=1 , chunked", TransferCoding::unsupported},
      {"x-custom, chunked", TransferCoding::unsupported},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyTransferEncoding(c.value), c.want) << '"' << c.value << '"';
}

// Brackets must hold an address literal and may be followed only by a port. Outside them a percent
// sign needs two hex digits, and raw non-ASCII bytes are refused.
TEST(RequestFramingTest, ChecksHostValues) {
  struct Case {
    const char* value;
    bool valid;
  } cases[] = {
      {"", true},
      {"example.com", true},
      {"example.com:8080", true},
      {"example.com:", true},  // an empty port is allowed by the URI grammar
      {"127.0.0.1:80", true},
      {"[::1]", true},
      {"[::1]:8080", true},
      {"[2001:db8::7]", true},
      {"[v1.fe80::a+en1]", true},
      {"xn--mnchen-3ya.de", true},
      {"a%20b", true},
      {"a b", false},
      {"user@example.com", false},
      {"example.com:80x", false},
      {"example.com:80:81", false},
      {"exa/mple", false},
      {"[::1", false},
      {"[::1]x", false},
      {"[zz::1]", false},
      {"[]", false},
      {"a%2", false},
      {"a%zz", false},
      {"ex\xc3\xa4mple.net", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidHostValue(c.value), c.valid) << '"' << c.value << '"';
}

// The shortest tail is the five bytes "0\r\n\r\n", so four bytes mean waiting and five do not.
// With false as first argument a single byte is enough.
TEST(RequestFramingTest, WaitsForTheSmallestChunkedTail) {
  EXPECT_TRUE(mustWaitBeforeParsing(true, 0));
  EXPECT_TRUE(mustWaitBeforeParsing(true, 4));
  EXPECT_FALSE(mustWaitBeforeParsing(true, 5));
  EXPECT_FALSE(mustWaitBeforeParsing(false, 1));
  EXPECT_EQ(std::string_view("0\r\n\r\n").size(), kMinChunkedTail);
}

}  // namespace
}  // namespace sunup::http
