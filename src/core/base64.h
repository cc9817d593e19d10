#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sunup::base64 {

using Bytes = std::vector<std::uint8_t>;

// RFC 4648 section 4 (standard) and section 5 (URL-safe) alphabets. The
// padded decoders need the "=" padding to a multiple of four characters; the
// raw ones refuse it. Decoders refuse any character outside the alphabet,
// including line breaks, and non-zero bits after the last full byte.
std::string encodeStd(const std::uint8_t* data, std::size_t n);
std::string encodeURL(const std::uint8_t* data, std::size_t n);
std::string encodeRawURL(const std::uint8_t* data, std::size_t n);
inline std::string encodeStd(const Bytes& b) { return encodeStd(b.data(), b.size()); }
inline std::string encodeURL(const Bytes& b) { return encodeURL(b.data(), b.size()); }
inline std::string encodeRawURL(const Bytes& b) { return encodeRawURL(b.data(), b.size()); }
inline std::string encodeRawURL(std::string_view s) {
  return encodeRawURL(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

Result<Bytes> decodeStd(std::string_view text);
Result<Bytes> decodeRawStd(std::string_view text);
Result<Bytes> decodeURL(std::string_view text);
Result<Bytes> decodeRawURL(std::string_view text);

// URL-safe text with or without padding: the padded form is tried first.
Result<Bytes> decodeURLAnyPadding(std::string_view text);

}  // namespace sunup::base64
