// Retry-After values against libc's own reckoning of the same dates.
#include "push/transport/retry_after.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

namespace sunup::push {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// 2026-12-20 07:00:00 UTC.
constexpr std::int64_t kNow = 1797750000;
const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
constexpr auto kForever = milliseconds::max();

// What the date is from kNow in milliseconds, by timegm: 64-bit time_t, any
// four-digit year.
milliseconds untilUTC(int year, int month, int day, int h, int m, int s) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  return milliseconds((std::int64_t(timegm(&tm)) - kNow) * 1000);
}

TEST(RetryAfterTest, ReadsSecondsAndTheThreeDateForms) {
  struct Case {
    std::string value;
    milliseconds remaining;
    std::optional<milliseconds> want;
  } cases[] = {
      {"5", 30s, 5s},
      {" 7\t", 30s, 7s},
      {"0", 30s, 0ms},
      {"120", 30s, 30s},
      {"99999999999999999999999999", 30s, 30s},
      {"99999999999999999999999999", kForever, kForever},
      {"-1", 30s, std::nullopt},
      {"1.5", 30s, std::nullopt},
      {"", 30s, std::nullopt},
      {"soon", 30s, std::nullopt},
      // Ten seconds ahead in each form.
      {"Sun, 20 Dec 2026 07:00:10 GMT", 30s, 10s},
      {"Sunday, 20-Dec-26 07:00:10 GMT", 30s, 10s},
      {"Sun Dec 20 07:00:10 2026", 30s, 10s},
      {"Fri Jan  1 07:00:10 2027", kForever, untilUTC(2027, 1, 1, 7, 0, 10)},
      // RFC 9110's example, long past: no wait.
      {"Sun, 06 Nov 1994 08:49:37 GMT", 30s, 0ms},
      {"Sat, 01 Jan 1600 00:00:00 GMT", kForever, 0ms},
      // Far ahead: reckoned exactly, then capped.
      {"Fri, 31 Dec 9999 23:59:59 GMT", kForever, untilUTC(9999, 12, 31, 23, 59, 59)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", 30s, 30s},
      {"Tue, 01 Jan 2030 00:00:00 GMT", 30s, 30s},
      {"Tue, 01 Jan 2030 00:00:00 GMT", kForever, untilUTC(2030, 1, 1, 0, 0, 0)},
      // Two-digit years: the latest with those digits at most 50 years on.
      {"Sunday, 06-Nov-94 08:49:37 GMT", kForever, 0ms},
      {"Friday, 01-Jan-27 00:00:00 GMT", kForever, untilUTC(2027, 1, 1, 0, 0, 0)},
      {"Friday, 06-Nov-76 08:49:37 GMT", kForever, untilUTC(2076, 11, 6, 8, 49, 37)},
      {"Saturday, 01-Jan-77 00:00:00 GMT", kForever, 0ms},
      // Not dates.
      {"Sun, 6 Nov 1994 08:49:37 GMT", 30s, std::nullopt},
      {"Sun, 31 Feb 2027 00:00:00 GMT", 30s, std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", 30s, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", 30s, std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT x", 30s, std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", 30s, std::nullopt},
      {"Sunday, 06-Nov-1994 08:49:37 GMT", 30s, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = retryAfterDelay(c.value, now, c.remaining);
    EXPECT_EQ(got, c.want) << c.value;
  }
}

TEST(RetryAfterTest, CountsFromWithinTheSecond) {
  EXPECT_EQ(retryAfterDelay("Sun, 20 Dec 2026 07:00:10 GMT", now + 250ms, 30s), 9750ms);
  EXPECT_EQ(retryAfterDelay("Sun, 20 Dec 2026 07:00:00 GMT", now + 250ms, 30s), 0ms);
  EXPECT_EQ(retryAfterDelay("10", now, -5s), 0ms);
}

}  // namespace
}  // namespace sunup::push
