/*
 * Guesses a body's MIME type by running its first bytes through an ordered table of signatures.
 * Each entry's kind selects the matcher, and the first entry that matches supplies the type.
 * Matchers see either the raw data or the data with leading whitespace skipped, depending on the
 * entry. The table ends with a plain-text test that accepts whatever has no binary byte, so a new
 * signature has to go before it.
 */
#include "http/server/content_sniffing.h"

#include <algorithm>
#include <cstdint>

namespace sunup::http {
namespace {

constexpr std::size_t sniffLen = 512;

constexpr std::string_view textHTML = "text/html; charset=utf-8";
constexpr std::string_view textPlain = "text/plain; charset=utf-8";

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// Tag-terminating byte.
bool isTT(unsigned char b) { return b == ' ' || b == '>'; }

// Selects the test in detectContentType. The mp4 and text entries carry no pattern, because their
// tests are written as code.
enum class Kind { exact, masked, html, mp4, text };

// One table row. Patterns and masks that contain zero bytes need the sv suffix, as a plain literal
// converted to string_view would end at the first zero.
struct Signature {
  Kind kind;
  std::string_view pattern;
  std::string_view mask;  // masked only, same length as pattern
  bool skipWS;            // masked only
  std::string_view type;
};

constexpr Signature html(std::string_view tag) { return {Kind::html, tag, {}, false, textHTML}; }
constexpr Signature exact(std::string_view sig, std::string_view type) { return {Kind::exact, sig, {}, false, type}; }
// The mask must be as long as the pattern, because matchMasked indexes both with the same counter.
constexpr Signature masked(std::string_view pat, std::string_view mask, std::string_view type, bool skipWS = false) {
  return {Kind::masked, pat, mask, skipWS, type};
}

using namespace std::string_view_literals;

// Order matters: the first match wins.
constexpr Signature signatures[] = {
    html("<!DOCTYPE HTML"), html("<HTML"), html("<HEAD"), html("<SCRIPT"), html("<IFRAME"), html("<H1"),
    html("<DIV"), html("<FONT"), html("<TABLE"), html("<A"), html("<STYLE"), html("<TITLE"), html("<B"),
    html("<BODY"), html("<BR"), html("<P"), html("<!--"),
    masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
    exact("%PDF-", "application/pdf"),
    exact("%!PS-Adobe-", "application/postscript"),
    // Byte order marks.
    masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
    masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
    masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, textPlain),
    // Images.
    exact("\x00\x00\x01\x00"sv, "image/x-icon"),
    exact("\x00\x00\x02\x00"sv, "image/x-icon"),
    exact("BM", "image/bmp"),
    exact("GIF87a", "image/gif"),
    exact("GIF89a", "image/gif"),
    masked("RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"),
    exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
    exact("\xFF\xD8\xFF", "image/jpeg"),
    // Audio and video.
    masked(".snd", "\xFF\xFF\xFF\xFF", "audio/basic"),
    masked("FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
    masked("ID3", "\xFF\xFF\xFF", "audio/mpeg"),
    masked("OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF", "application/ogg"),
    masked("MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", "audio/midi"),
    masked("RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
    masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"),
    {Kind::mp4, {}, {}, false, "video/mp4"},
    exact("\x1A\x45\xDF\xA3", "video/webm"),
    // Fonts: 34 bytes of anything, then "LP".
    masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
           "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
           "application/vnd.ms-fontobject"),
    exact("\x00\x01\x00\x00"sv, "font/ttf"),
    exact("OTTO", "font/otf"),
    exact("ttcf", "font/collection"),
    exact("wOFF", "font/woff"),
    exact("wOF2", "font/woff2"),
    // Archives.
    exact("\x1F\x8B\x08", "application/x-gzip"),
    exact("PK\x03\x04", "application/zip"),
    exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
    exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
    exact("\x00\x61\x73\x6D"sv, "application/wasm"),
    {Kind::text, {}, {}, false, textPlain},
};

bool matchHTML(std::string_view data, std::string_view tag) {
  // One byte more than the tag is needed, for the terminator checked at the end.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    auto b = static_cast<unsigned char>(tag[i]);
    auto d = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns a lower-case letter into upper case: "h" is 0x68 and becomes 0x48,
    // "H". Only letters of the tag get this, so "<", "!" and digits must match exactly.
    if (b >= 'A' && b <= 'Z') d &= 0xDF;
    if (b != d) return false;
  }
  // Without this check "<B" would also match "<body>" or "<blob>".
  return isTT(static_cast<unsigned char>(data[tag.size()]));
}

bool matchMasked(std::string_view data, const Signature& s) {
  if (data.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    // A zero mask byte lets any data byte through, but the pattern must then hold zero there as
    // well. This is how the RIFF entries skip the four bytes between "RIFF" and the format name.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) !=
        static_cast<unsigned char>(s.pattern[i]))
      return false;
  }
  return true;
}

// Needs at least four bytes. The casts to unsigned char stop bytes from 0x80 up being
// sign-extended into the higher bits.
std::uint32_t bigEndian32(std::string_view d) {
  return (std::uint32_t(static_cast<unsigned char>(d[0])) << 24) |
         (std::uint32_t(static_cast<unsigned char>(d[1])) << 16) |
         (std::uint32_t(static_cast<unsigned char>(d[2])) << 8) | std::uint32_t(static_cast<unsigned char>(d[3]));
}

// Reads an opening "ftyp" box: four bytes of size, the name, then brands of four bytes each. A
// size of 24 checks the brands at 8, 16 and 20.
bool matchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  std::uint32_t boxSize = bigEndian32(data);
  // The whole box must lie within the data given, which keeps every substr below in range. A size
  // of 0 passes here, but then the loop never runs and the answer is false.
  if (data.size() < boxSize || boxSize % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < boxSize; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Control characters other than tab, line feed, form feed, carriage return and escape (0x1B).
// Bytes from 0x80 up are not counted, so UTF-8 text passes.
bool looksBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

}  // namespace

// The result views a string literal, so it stays valid after the data is gone.
std::string_view detectContentType(std::string_view data) {
  data = data.substr(0, std::min(data.size(), sniffLen));
  std::size_t firstNonWS = 0;
  while (firstNonWS < data.size() && isWS(static_cast<unsigned char>(data[firstNonWS]))) ++firstNonWS;
  std::string_view trimmed = data.substr(firstNonWS);

  for (const Signature& s : signatures) {
    switch (s.kind) {
      case Kind::exact:
        // Uses the untrimmed data: "GIF89a" after a space is not an image and ends up as plain
        // text.
        if (data.starts_with(s.pattern)) return s.type;
        break;
      case Kind::masked:
        if (matchMasked(s.skipWS ? trimmed : data, s)) return s.type;
        break;
      case Kind::html:
        if (matchHTML(trimmed, s.pattern)) return s.type;
        break;
      case Kind::mp4:
        if (matchMP4(data)) return s.type;
        break;
      case Kind::text:
        // Empty or all-whitespace input leaves nothing to test, so none_of is true and the answer
        // is plain text.
        if (std::none_of(trimmed.begin(), trimmed.end(),
                         [](char c) { return looksBinary(static_cast<unsigned char>(c)); }))
          return s.type;
        break;
    }
  }
  return "application/octet-stream";
}

}  // namespace sunup::http
