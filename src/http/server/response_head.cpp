/*
 * Builds the head of an answer by appending to one string in the order it is sent. Date and the
 * lines describing the body come first, then the response's own headers, the extra lines and
 * Connection. The empty line must stay last, as whatever follows it is read as the body.
 */
#include "http/server/response_head.h"

#include <charconv>
#include <cstdint>

#include <boost/beast/http/status.hpp>

#include "http/server/content_sniffing.h"

namespace sunup::http {
namespace {

namespace bhttp = boost::beast::http;

void appendNumber(std::string& out, std::uint64_t n) {
  // The largest 64-bit number has 20 digits, so the conversion always fits and ec needs no check.
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

void appendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

void writeResponseHead(std::string& head, const Response& response, int version, bool keepAlive,
                       std::string_view date, std::string_view extraLines) {
  const int status = response.status;
  head.clear();
  head += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  appendNumber(head, static_cast<std::uint64_t>(status));
  head += ' ';
  if (bhttp::int_to_status(static_cast<unsigned>(status)) != bhttp::status::unknown) {
    auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
    head.append(reason.data(), reason.size());
  }
  head += "\r\n";
  appendHeader(head, "Date", date);
  std::string_view body = response.body();
  if (bodyAllowed(status)) {
    // A type set on the response is written even for an empty body; sniffing needs at least one
    // byte.
    if (response.contentType) {
      appendHeader(head, "Content-Type", *response.contentType);
    } else if (!body.empty()) {
      appendHeader(head, "Content-Type", detectContentType(body));
    }
    head += "Content-Length: ";
    appendNumber(head, body.size());
    head += "\r\n";
  }
  for (const auto& [name, value] : response.headers) appendHeader(head, name, value);
  head += extraLines;
  if (!keepAlive && version >= 11) head += "Connection: close\r\n";
  if (keepAlive && version < 11) head += "Connection: keep-alive\r\n";
  head += "\r\n";
}

}  // namespace sunup::http
