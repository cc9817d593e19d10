#pragma once

#include <cstddef>
#include <string_view>
#include <utility>

namespace sunup::utf8 {

// Decodes the first code point of `s`. Returns {code point, byte length}, or
// {0xFFFD, 0} when the first byte does not start a valid, shortest-form
// sequence (overlong forms and surrogates are invalid, as the WHATWG Encoding
// standard says).
inline std::pair<char32_t, std::size_t> decode(std::string_view s) {
  if (s.empty()) return {0xFFFD, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  std::size_t len;
  char32_t cp;
  char32_t min;
  if (c0 >= 0xC2 && c0 <= 0xDF) { len = 2; cp = c0 & 0x1F; min = 0x80; }
  else if (c0 >= 0xE0 && c0 <= 0xEF) { len = 3; cp = c0 & 0x0F; min = 0x800; }
  else if (c0 >= 0xF0 && c0 <= 0xF4) { len = 4; cp = c0 & 0x07; min = 0x10000; }
  else return {0xFFFD, 0};
  if (s.size() < len) return {0xFFFD, 0};
  for (std::size_t i = 1; i < len; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0xFFFD, 0};
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 0};
  return {cp, len};
}

// True when all of `s` is shortest-form UTF-8 without surrogates.
inline bool isValid(std::string_view s) {
  while (!s.empty()) {
    std::size_t len = static_cast<unsigned char>(s[0]) < 0x80 ? 1 : decode(s).second;
    if (len == 0) return false;
    s.remove_prefix(len);
  }
  return true;
}

}  // namespace sunup::utf8
