#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace sunup {

// The assignments of a `.env` text: one entry per name, in the order the
// names first appear, holding the value of the name's last statement.
// References ($NAME, ${NAME}) see only earlier statements of the same text,
// never the process environment. A syntax error (a bad character in a name,
// a quote that is never closed) fails the whole text, and so does a value
// longer than 64 KiB or values longer than 1 MiB in all, once expanded.
Result<std::vector<std::pair<std::string, std::string>>> parseDotenv(std::string_view text);

// Reads the file at `path` and sets each of its variables that the process
// environment lacks; a variable that exists, even empty, keeps its value.
// A missing or unreadable file, one longer than 1 MiB, or one parseDotenv
// refuses changes nothing and reports nothing. Not thread-safe (setenv):
// call it before any thread.
void loadDotenvFile(const std::string& path);

}  // namespace sunup
