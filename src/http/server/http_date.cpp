/*
 * Writes HTTP dates in UTC at fixed offsets, with English names from its own tables, so the locale
 * has no effect. Both public functions go through format(); currentHTTPDate() keeps its last
 * result per thread and so needs no lock.
 */
#include "http/server/http_date.h"

#include <array>
#include <cstring>

namespace sunup::http {
namespace {

constexpr std::size_t dateLen = 29;

// Fills exactly dateLen bytes and adds no terminator.
void format(std::time_t t, char* out) {
  static constexpr char days[] = "SunMonTueWedThuFriSat";
  static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  std::tm tm{};
  gmtime_r(&t, &tm);
  auto two = [](char* p, int v) {
    p[0] = char('0' + v / 10);
    p[1] = char('0' + v % 10);
  };
  // Names are three letters each, so weekday 4 starts at offset 12, "Thu".
  std::memcpy(out, days + 3 * tm.tm_wday, 3);
  out[3] = ',';
  out[4] = ' ';
  two(out + 5, tm.tm_mday);
  out[7] = ' ';
  std::memcpy(out + 8, months + 3 * tm.tm_mon, 3);
  out[11] = ' ';
  int year = tm.tm_year + 1900;
  two(out + 12, year / 100 % 100);
  two(out + 14, year % 100);
  out[16] = ' ';
  two(out + 17, tm.tm_hour);
  out[19] = ':';
  two(out + 20, tm.tm_min);
  out[22] = ':';
  two(out + 23, tm.tm_sec);
  std::memcpy(out + 25, " GMT", 4);
}

}  // namespace

std::string formatHTTPDate(std::time_t t) {
  std::string s(dateLen, ' ');
  format(t, s.data());
  return s;
}

std::string_view currentHTTPDate() {
  thread_local std::time_t cachedSecond = -1;
  thread_local std::array<char, dateLen> cached;
  std::time_t now = std::time(nullptr);
  // Testing for inequality also refreshes the text when the clock is set back.
  if (now != cachedSecond) {
    format(now, cached.data());
    cachedSecond = now;
  }
  return {cached.data(), cached.size()};
}

}  // namespace sunup::http
