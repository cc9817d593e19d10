#pragma once

#include <string>
#include <string_view>

#include "http/server/message.h"

namespace sunup::http {

// Whether an answer with this status carries a body (and Content-Length).
constexpr bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// The status line and headers of `response`, ending in the empty line. The
// status must be 100..999; an unknown one gets an empty reason phrase.
// `version` is the request's (10 or 11). Adds Date (`date`, already in
// IMF-fixdate form) and, where a body is allowed, Content-Type (the
// response's own or, for a non-empty body, one found by sniffing) and
// Content-Length of the whole body, also when the body is not sent (HEAD).
// Then the response's own headers, `extraLines` (whole header lines, each
// ending in CRLF: the server's own for every answer), and Connection where
// the default of `version` differs from `keepAlive`. Replaces what `out`
// held; a session passes the same string every time, so its buffer is reused.
void writeResponseHead(std::string& out, const Response& response, int version, bool keepAlive,
                       std::string_view date, std::string_view extraLines = {});

// The same, as a new string.
inline std::string responseHead(const Response& response, int version, bool keepAlive, std::string_view date,
                                std::string_view extraLines = {}) {
  std::string head;
  writeResponseHead(head, response, version, keepAlive, date, extraLines);
  return head;
}

}  // namespace sunup::http
