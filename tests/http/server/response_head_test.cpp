// Beast's parser, compiled here for the check, draws GCC 12's false
// -Wmaybe-uninitialized under the sanitizers (as in request_parser.cpp).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "http/server/response_head.h"

#include <gtest/gtest.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace sunup::http {
namespace {

namespace bhttp = boost::beast::http;

// Handed to responseHead by the tests, so the expected output does not depend on the clock.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// Beast's response parser reads the head, as an independent HTTP/1 reader.
// Content-Length is framing for the body, so the parser is told to skip it.
bhttp::response<bhttp::empty_body> parseHead(const std::string& head) {
  bhttp::response_parser<bhttp::empty_body> parser;
  parser.skip(true);
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head), ec);
  EXPECT_FALSE(ec) << ec.message() << "\n" << head;
  // Parsing without an error is not enough: a head that breaks off early would merely leave the
  // parser waiting for more.
  EXPECT_TRUE(parser.is_header_done()) << head;
  return parser.release();
}

// Leaving out the type keeps contentType empty, which is how a row asks for the type to be derived
// from the body.
Response withBody(int status, std::string body, std::optional<std::string> type = std::nullopt) {
  Response r(status);
  r.setBody(std::move(body));
  r.contentType = std::move(type);
  return r;
}

// Connection appears only where it departs from the default of the version: "close" on 1.1,
// "keep-alive" on 1.0. The 204, 304 and 1xx rows have neither type nor length, even when a body
// was set, while other empty answers state a length of 0.
TEST(ResponseHeadTest, FramesAnswersAsAnHTTPReaderExpects) {
  struct Case {
    const char* name;
    Response response;
    int version;
    bool keepAlive;
    // Compared as part of the whole status line; for 299 it is empty and the line is "HTTP/1.1 299
    // " with its last space.
    const char* reason;
    const char* contentType;    // nullptr: none sent
    const char* contentLength;  // nullptr: none sent
    const char* connection;     // nullptr: none sent
  } cases[] = {
      {"sniffed html", withBody(200, "<!DOCTYPE html><p>x</p>"), 11, true, "OK", "text/html; charset=utf-8", "23",
       nullptr},
      {"own type kept", withBody(200, "{}", "application/json"), 11, true, "OK", "application/json", "2", nullptr},
      {"empty body has no type", Response(405), 11, true, "Method Not Allowed", nullptr, "0", nullptr},
      {"no body for 204", withBody(204, "ignored"), 11, true, "No Content", nullptr, nullptr, nullptr},
      {"no body for 304", Response(304), 11, true, "Not Modified", nullptr, nullptr, nullptr},
      {"no body for 1xx", Response(100), 11, true, "Continue", nullptr, nullptr, nullptr},
      {"close on 1.1", Response(400), 11, false, "Bad Request", nullptr, "0", "close"},
      {"keep-alive on 1.0", Response(200), 10, true, "OK", nullptr, "0", "keep-alive"},
      {"1.0 closes by default", Response(200), 10, false, "OK", nullptr, "0", nullptr},
      {"unknown status", Response(299), 11, true, "", nullptr, "0", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string head = responseHead(c.response, c.version, c.keepAlive, kDate);
    // The blank line must close the head, with nothing of the body after it.
    ASSERT_TRUE(head.ends_with("\r\n\r\n")) << head;
    const auto msg = parseHead(head);
    EXPECT_EQ(msg.result_int(), static_cast<unsigned>(c.response.status));
    // Beast also writes HTTP/1.1 as 11, so the numbers compare directly.
    EXPECT_EQ(msg.version(), static_cast<unsigned>(c.version));
    // On the wire: Beast's reader fills in a reason of its own where none came.
    EXPECT_EQ(head.substr(0, head.find("\r\n")),
              (c.version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(c.response.status) + " " + c.reason);
    EXPECT_EQ(msg[bhttp::field::date], kDate);
    // A null `want` demands that the field is absent, which an empty value would not satisfy. The
    // ASSERT_NE leaves only this lambda: it prevents reading through end(), and the other fields
    // are still checked.
    auto field = [&](bhttp::field f, const char* want) {
      auto it = msg.find(f);
      if (!want) {
        EXPECT_EQ(it, msg.end()) << head;
      } else {
        ASSERT_NE(it, msg.end()) << head;
        EXPECT_EQ(it->value(), want);
      }
    };
    field(bhttp::field::content_type, c.contentType);
    field(bhttp::field::content_length, c.contentLength);
    field(bhttp::field::connection, c.connection);
  }
}

TEST(ResponseHeadTest, KeepsTheHandlersHeadersInOrder) {
  Response r(301);
  r.headers.emplace_back("Location", "/london?x=1");
  r.headers.emplace_back("Cache-Control", "no-store");
  std::string head = responseHead(r, 11, true, kDate);
  EXPECT_EQ(parseHead(head)[bhttp::field::location], "/london?x=1");
  // Order shows in the offsets within the text. Were Location missing, find() would give npos and
  // the comparison would fail.
  EXPECT_LT(head.find("Location:"), head.find("Cache-Control:"));
}

}  // namespace
}  // namespace sunup::http
