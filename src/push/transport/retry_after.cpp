/*
 * Turns a Retry-After value into a wait between zero and the time the message has left.
 * retryAfterDelay trims blanks, counts an all-digit value as seconds and hands anything else to
 * dateSeconds, which reads the fields with readDate, settles the century and lets unixSeconds
 * check the calendar day. An empty optional from any of these steps travels up as "not a usable
 * value". Nothing is kept between calls: the one thing that changes along the way is a Reader's
 * view of the text not yet consumed.
 */
#include "push/transport/retry_after.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <date/date.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <array>
#include <cstdint>

namespace sunup::push {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
// Tried before kDays in readDate, because "Sun" is also the start of "Sunday": the short name
// would match and leave "day, ..." unread.
constexpr std::array<std::string_view, 7> kLongDays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};

// Reads what a date form spells out, field by field, from the front.
struct Reader {
  std::string_view s;

  // Case matters here. A failed match leaves `s` as it was, which lets readDate try ", " and then
  // fall back to the asctime form.
  bool literal(std::string_view text) {
    if (!s.starts_with(text)) return false;
    s.remove_prefix(text.size());
    return true;
  }
  template <std::size_t N>
  bool oneOf(const std::array<std::string_view, N>& names, int* index = nullptr) {
    for (std::size_t i = 0; i < N; ++i)
      if (literal(names[i])) {
        if (index) *index = int(i);
        return true;
      }
    return false;
  }
  // Exactly `n` digits; a blank may stand for a leading zero when `padded`.
  bool number(std::size_t n, int& out, bool padded = false) {
    // On failure `s` is untouched, but `out` may already hold part of a number.
    if (s.size() < n) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[i];
      // The last place must be a digit, so " 6" gives 6 while two blanks fail.
      if (padded && i + 1 < n && c == ' ' && out == 0) continue;
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    s.remove_prefix(n);
    return true;
  }
  // Takes any two digits per field; readDate checks the ranges once the whole text has matched.
  bool time(int& h, int& m, int& sec) {
    return number(2, h) && literal(":") && number(2, m) && literal(":") && number(2, sec);
  }
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool twoDigitYear = false;
};

// The weekday must be a known name but is not compared with the date, so "Mon, 06 Nov 1994
// 08:49:37 GMT" reads the same as with "Sun".
std::optional<Fields> readDate(std::string_view value) {
  Fields f;
  int monthIndex = 0;
  Reader r{value};
  if (r.oneOf(kLongDays)) {  // RFC 850
    f.twoDigitYear = true;
    if (!(r.literal(", ") && r.number(2, f.day) && r.literal("-") && r.oneOf(kMonths, &monthIndex) &&
          r.literal("-") && r.number(2, f.year) && r.literal(" ") && r.time(f.hour, f.minute, f.second) &&
          r.literal(" GMT")))
      return std::nullopt;
  } else if (!r.oneOf(kDays)) {
    return std::nullopt;
  } else if (r.literal(", ")) {  // IMF-fixdate
    if (!(r.number(2, f.day) && r.literal(" ") && r.oneOf(kMonths, &monthIndex) && r.literal(" ") &&
          r.number(4, f.year) && r.literal(" ") && r.time(f.hour, f.minute, f.second) && r.literal(" GMT")))
      return std::nullopt;
  } else {  // asctime
    // In "Nov  6" the literal takes the first blank and the padded day takes " 6".
    if (!(r.literal(" ") && r.oneOf(kMonths, &monthIndex) && r.literal(" ") && r.number(2, f.day, true) &&
          r.literal(" ") && r.time(f.hour, f.minute, f.second) && r.literal(" ") && r.number(4, f.year)))
      return std::nullopt;
  }
  if (!r.s.empty()) return std::nullopt;
  f.month = monthIndex + 1;
  // 60 is a leap second, which the Unix count folds into the next.
  if (f.hour > 23 || f.minute > 59 || f.second > 60) return std::nullopt;
  return f;
}

// Seconds since the Unix epoch, or nothing for a day the month lacks.
std::optional<std::int64_t> unixSeconds(const Fields& f, int year) {
  // readDate lets through any two-digit day, so 00 or 30 February is caught here.
  date::year_month_day ymd{date::year(year), date::month(unsigned(f.month)), date::day(unsigned(f.day))};
  if (!ymd.ok()) return std::nullopt;
  std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  // For 6 November 1994, 08:49:37: 9075 days * 86400 + 31777 = 784111777.
  return days * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

std::optional<std::int64_t> dateSeconds(std::string_view value, std::int64_t nowSeconds) {
  auto f = readDate(value);
  if (!f) return std::nullopt;
  if (!f->twoDigitYear) return unixSeconds(*f, f->year);
  const auto today = date::floor<date::days>(date::sys_seconds(seconds(nowSeconds)));
  const int thisYear = int(date::year_month_day(today).year());
  // Starts in the current century: with `now` in 2025, "94" becomes 2094, more than fifty years
  // ahead, and is moved back to 1994 below.
  int year = thisYear - thisYear % 100 + f->year;
  auto at = unixSeconds(*f, year);
  constexpr std::int64_t kFiftyYears = 50 * 31'556'952;  // Gregorian years
  if (at && *at - nowSeconds > kFiftyYears) at = unixSeconds(*f, year - 100);
  return at;
}

}  // namespace

std::optional<milliseconds> retryAfterDelay(std::string_view value, std::chrono::system_clock::time_point now,
                                            milliseconds remaining) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  if (value.empty()) return std::nullopt;
  // A negative limit would give std::clamp below an upper bound under its lower one, which is
  // undefined.
  remaining = std::max(remaining, milliseconds(0));
  const std::int64_t cap = remaining.count();
  if (value.find_first_not_of("0123456789") == std::string_view::npos) {
    // More digits than any wait needs: the cap, whatever they say.
    std::int64_t secs = 0;
    for (char c : value) {
      secs = secs * 10 + (c - '0');
      // Checked after each digit, so `secs` cannot overflow however long the value. With 30500 ms
      // left, "120" stops at 120 > 30 and yields 30500, while "30" runs through and yields 30000.
      if (secs > cap / 1000) return remaining;
    }
    return milliseconds(std::min(secs * 1000, cap));
  }
  // Milliseconds are kept here so that the wait is exact: a date 10 s after the current whole
  // second, asked at .250 into it, gives 9750 ms.
  const std::int64_t nowMs = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  auto at = dateSeconds(value, std::chrono::floor<seconds>(now.time_since_epoch()).count());
  if (!at) return std::nullopt;
  // Four-digit years keep this far from overflow: |at| < 2^38 seconds.
  const std::int64_t wait = *at * 1000 - nowMs;
  return milliseconds(std::clamp<std::int64_t>(wait, 0, cap));
}

}  // namespace sunup::push
