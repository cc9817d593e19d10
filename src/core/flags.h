#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sunup {

// The options of the executable, with their defaults.
struct CommandLine {
  // Any signed 64-bit integer: decimal, 0x hexadecimal, 0o or leading-0
  // octal, 0b binary, with an optional sign and "_" between digits. Whether
  // it is a usable port (0-65535) is the listener's to say ("listen tcp:
  // address 70000: invalid port"), so that a deployed script's bad port is
  // reported as it always was.
  std::int64_t port = 8080;
  bool generateVAPIDKeys = false;
  bool copySQLiteToDatabase = false;
};

// The command line asked for help or was malformed: the process writes
// `text` to standard error and ends with `status` (0 for help, 2 otherwise).
struct FlagExit {
  int status;
  std::string text;
};

// Parses the arguments after the program name: "-name", "--name", "-name=value"
// and, for the port, "-port value"; a boolean takes only the "=" form. Unknown
// options, bad values and "-h"/"-help" end with the usage text and status 2
// (0 for help). Parsing stops at
// "--" or the first argument that is not an option; the rest is ignored.
// `program` is argument zero, shown in the usage text.
std::variant<CommandLine, FlagExit> parseCommandLine(std::string_view program,
                                                     const std::vector<std::string>& args);

// "Usage of <program>:" followed by one entry per option.
std::string usageText(std::string_view program);

}  // namespace sunup
