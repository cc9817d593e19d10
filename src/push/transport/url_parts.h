#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace sunup::push {

// An absolute URL taken apart by libcurl's URL parser, the one the
// transport connects with, so that the checks on an endpoint and the
// connection made to it read the URL the same way. A part the URL lacks is
// nothing.
struct UrlParts {
  std::optional<std::string> scheme;        // lower case
  std::optional<std::string> host;          // IPv6 literals keep their brackets
  std::optional<std::string> port;          // the explicit one, else the scheme's
  std::optional<std::string> explicitPort;  // only when the URL names one
  std::optional<std::string> path;
  std::optional<std::string> query;
  bool hasUserinfo = false;  // a user, password or login options
};

// Fails with "invalid URL: <libcurl's reason>" when the text is no URL.
Result<UrlParts> splitUrl(const std::string& url);

}  // namespace sunup::push
