/*
 * Checks the content type guessed from the leading bytes of a body. Each row pairs some data with
 * the one type expected for it, and an answer is expected for every input: data without a known
 * signature ends up as plain text or, when it holds binary control bytes, as
 * application/octet-stream.
 */
#include "http/server/content_sniffing.h"

#include <gtest/gtest.h>

#include <string>

namespace sunup::http {
namespace {

using namespace std::string_literals;

// One case or more per signature of the MIME Sniffing standard the sniffer
// knows, the text-or-binary rule at its edges, the pages this service serves
// and the edges of the HTML tag rule (the tag name then a blank or ">").
TEST(ContentSniffingTest, DetectsTypesLikeBrowsers) {
  // Some rows depend on the order of the checks or on their reach. The UTF-16 rows contain a NUL
  // yet are text, because the byte order mark decides first. A NUL after 512 letters goes
  // unnoticed, as it lies beyond the part examined. Two letters suffice for BMP, so ordinary text
  // starting with "BM" is reported as an image.
  struct Case {
    const char* name;
    // Rows with a NUL need the s suffix, since a plain literal would end at the first NUL. The mp4
    // literal is split after \x18 because the f of "ftyp" would otherwise be read as another hex
    // digit; 0x18 is 24, the length of the whole row.
    std::string data;
    std::string_view want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"binary", "\x01\x02\x03"s, "application/octet-stream"},
      {"html mixed case", "<HtMl><bOdY>blah blah blah</body></html>", "text/html; charset=utf-8"},
      {"html upper", "<HTML></HTML>", "text/html; charset=utf-8"},
      {"doctype after blanks", "   <!DOCTYPE HTML>...", "text/html; charset=utf-8"},
      {"after CRLF", "\r\n<html>...", "text/html; charset=utf-8"},
      {"page", "<!DOCTYPE html>\n<html lang=\"en\">", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"p with space", "<P class=a>", "text/html; charset=utf-8"},
      {"b tag", "<b>bold</b>", "text/html; charset=utf-8"},
      {"tag needs a terminator", "<HTML", "text/plain; charset=utf-8"},
      {"longer tag name", "<abbr>", "text/plain; charset=utf-8"},
      {"br not b", "<br>", "text/html; charset=utf-8"},
      {"slash is no terminator", "<br/>", "text/plain; charset=utf-8"},
      {"vertical tab is no blank", "\x0b<html>", "application/octet-stream"},
      {"form feed is a blank", "\x0c<html>", "text/html; charset=utf-8"},
      {"plain text", "This is not HTML. It has \xe2\x98\x83 though.", "text/plain; charset=utf-8"},
      {"json", "{\"id\":\"x\",\"locations\":null}\n", "text/plain; charset=utf-8"},
      {"escape is text", "a\x1b[0mb", "text/plain; charset=utf-8"},
      {"nul is binary", "a\x00b"s, "application/octet-stream"},
      {"binary past 512 bytes", std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
      {"xml", "\n<?xml!", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.4", "application/pdf"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"icon", "\x00\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
      {"bmp", "BM...", "image/bmp"},
      {"key text starting BM", "BMx3Qf9", "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a...", "image/gif"},
      {"webp", "RIFF\x00\x00\x00\x00WEBPVP"s, "image/webp"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"jpeg", "\xFF\xD8\xFF", "image/jpeg"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"gzip", "\x1F\x8B\x08"s, "application/x-gzip"},
      {"woff2", "wOF2", "font/woff2"},
  };
  for (const auto& c : cases) {
    // A failure prints the row's name instead of its data, which may hold control bytes.
    EXPECT_EQ(detectContentType(c.data), c.want) << c.name;
  }
}

}  // namespace
}  // namespace sunup::http
