#pragma once

#include <optional>
#include <string_view>

namespace sunup::http {

// The Content-Type registered for a file extension with its dot (".css"),
// looked up without regard to letter case; nullopt when none is registered.
// The table is built in, so answers do not depend on the host's files.
std::optional<std::string_view> mimeTypeByExtension(std::string_view ext);

// The extension of the last element of a slash-separated path: the part from
// its last "." on ("/a/style.css" gives ".css"); empty when there is none.
std::string_view extensionOf(std::string_view path);

}  // namespace sunup::http
