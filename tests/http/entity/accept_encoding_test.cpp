/*
 * Checks, field by field, whether an Accept-Encoding value lets the server answer with gzip.
 */
#include "http/entity/accept_encoding.h"

#include <gtest/gtest.h>

namespace sunup::http {
namespace {

TEST(AcceptEncodingTest, GzipOnlyWhenTheFieldAllowsIt) {
  // Only a weight of zero refuses: 0.001 is enough, 0.000 is not. Preference does not count, so
  // gzip at 0.8 is accepted although br has 1.0. An empty field gives no permission.
  const std::pair<const char*, bool> cases[] = {
      {"", false},
      {"gzip", true},
      {"GZip", true},
      {"x-gzip", true},
      {"deflate, gzip;q=1.0, *;q=0.5", true},
      {"br;q=1.0, gzip;q=0.8", true},
      {"gzip;q=0", false},
      {"gzip;q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip ; q=0.5", true},
      {"gzip;Q=0", false},
      {"gzip;q=0, *", false},  // named codings win over "*"
      {"*", true},
      {"*;q=0", false},
      {"identity", false},
      {"br, zstd", false},
      {"gzipx", false},
      {"gzip;q=2", false},  // malformed weights make the member void
      {"gzip;q=abc", false},
      {",, gzip ,", true},
      {"identity;q=0, gzip", true},
  };
  for (const auto& [field, want] : cases) EXPECT_EQ(acceptsGzip(field), want) << '"' << field << '"';
}

}  // namespace
}  // namespace sunup::http
