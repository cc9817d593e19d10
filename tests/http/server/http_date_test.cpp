/*
 * Checks the exact text formatHTTPDate gives for four Unix timestamps in seconds.
 */
#include "http/server/http_date.h"

#include <gtest/gtest.h>

namespace sunup::http {
namespace {

TEST(HTTPDateTest, FormatsIMFFixdate) {
  // The example date of RFC 9110, section 5.6.7.
  EXPECT_EQ(formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // The leap day of 2000, a century year that has one because 400 divides it.
  EXPECT_EQ(formatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(formatHTTPDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
}

}  // namespace
}  // namespace sunup::http
