#pragma once

#include <map>
#include <optional>
#include <string_view>

namespace sunup {

// Returns the bytes of a file compiled into the executable, addressed by its
// path in the source tree ("web/style.css"), or nothing for any other path.
// The bytes live for the whole process.
std::optional<std::string_view> embeddedFile(std::string_view path);

// Every embedded file by its path, for code that prepares them all at start.
const std::map<std::string_view, std::string_view>& embeddedFiles();

}  // namespace sunup
