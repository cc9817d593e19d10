#pragma once

#include <optional>

#include "http/server/message.h"

namespace sunup::http {

// What the server answers without asking the handler, and whether the
// connection may stay open after it.
struct OwnAnswer {
  Response response;
  bool keepAlive = true;
};

// Checks a fully read request before the handler sees it: an HTTP/1.1
// request without Host is 400; the target "*" is 200 for OPTIONS and 400
// otherwise; a target that does not split and percent-decode is 400 (filling
// `request.path` and `request.query` when it does); an unclean path ("//a",
// "/a/./b") is 301 to the clean one, query kept. The 400s close the
// connection. Nothing when the handler should answer.
std::optional<OwnAnswer> answerItself(Request& request, int version, bool hasHost);

}  // namespace sunup::http
