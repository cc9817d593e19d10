/*
 * Converts between bytes and base64 text with one encoder and one decoder, both driven by an
 * alphabet and a padding flag. The public functions at the end only choose that pair, so a change
 * to the shared code reaches every variant. Nothing is kept between calls, and decoding errors
 * name a byte offset in the text.
 */
#include "core/base64.h"

#include <array>

namespace sunup::base64 {
namespace {

constexpr std::string_view kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(const std::uint8_t* d, std::size_t n, std::string_view alphabet, bool pad) {
  std::string out;
  // Room for the padded length: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = n - i;
  // One leftover byte fills two characters and two fill three, with zero bits making up the last:
  // 0xff becomes 63 and 48, "/w==" in the standard alphabet.
  if (rest > 0) {
    std::uint32_t v = d[i] << 16;
    if (rest == 2) v |= d[i + 1] << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

Result<Bytes> decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int, 256> value;
  // -1 marks characters outside the alphabet. "=" is one of them, so padding left in the body is
  // refused by the loop below.
  value.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) value[static_cast<unsigned char>(alphabet[i])] = int(i);

  std::string_view body = text;
  if (padded) {
    if (text.size() % 4 != 0) return fail("illegal base64 data at input byte " + std::to_string(text.size()));
    std::size_t padCount = 0;
    while (padCount < 2 && !body.empty() && body.back() == '=') {
      body.remove_suffix(1);
      ++padCount;
    }
  }
  // A lone last character carries 6 bits, too few for a byte. Only unpadded text gets here with
  // such a length.
  if (body.size() % 4 == 1) return fail("illegal base64 data at input byte " + std::to_string(body.size() - 1));

  Bytes out;
  out.reserve(body.size() * 3 / 4);
  // Only the low `bits` bits are still pending; older ones stay above them and shift out of the
  // unsigned value harmlessly.
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    int v = value[static_cast<unsigned char>(body[i])];
    if (v < 0) return fail("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | std::uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so every text has exactly one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fail("illegal base64 data at input byte " + std::to_string(body.size() - 1));
  return out;
}

}  // namespace

std::string encodeStd(const std::uint8_t* d, std::size_t n) { return encode(d, n, kStd, true); }
std::string encodeURL(const std::uint8_t* d, std::size_t n) { return encode(d, n, kURL, true); }
std::string encodeRawURL(const std::uint8_t* d, std::size_t n) { return encode(d, n, kURL, false); }

Result<Bytes> decodeStd(std::string_view t) { return decode(t, kStd, true); }
Result<Bytes> decodeRawStd(std::string_view t) { return decode(t, kStd, false); }
Result<Bytes> decodeURL(std::string_view t) { return decode(t, kURL, true); }
Result<Bytes> decodeRawURL(std::string_view t) { return decode(t, kURL, false); }

Result<Bytes> decodeURLAnyPadding(std::string_view t) {
  // "Zg==" passes here, while "Zg" fails on its length and passes as raw. When both fail, the
  // caller sees the raw decoder's error.
  auto padded = decodeURL(t);
  if (padded) return padded;
  return decodeRawURL(t);
}

}  // namespace sunup::base64
