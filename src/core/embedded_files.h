#pragma once

#include <optional>
#include <string_view>

namespace sunup {

// Returns the bytes of a file compiled into the executable, addressed by its
// path in the source tree ("web/style.css"), or nothing for any other path.
// The bytes live for the whole process.
std::optional<std::string_view> embeddedFile(std::string_view path);

}  // namespace sunup
