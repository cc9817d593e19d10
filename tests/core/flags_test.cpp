/*
 * Checks parseCommandLine over a table of argument lists. A row either yields a CommandLine, whose
 * three settings are compared, or a FlagExit, whose status and complete text are compared. Help
 * exits with 0 and errors with 2, and both texts end in the usage block, so a change to an
 * option's description has to be made here as well.
 */
#include "core/flags.h"

#include <gtest/gtest.h>

namespace sunup {
namespace {

// Compared character for character, including the tab before each description. The program name in
// the first line is the one the test passes to parseCommandLine.
const std::string usage =
    "Usage of ./sunup:\n"
    "  -copy-sqlite-to-database\n"
    "    \tcopy data/data.sqlite into the empty database DATABASE_URL names, then exit.\n"
    "  -generate-vapid-keys\n"
    "    \tgenerate a new vapid key pair, which will be outputted to stdout.\n"
    "  -port int\n"
    "    \tthe port that the server should listen on (default 8080)\n";

// `quoted` is the value as the message shows it, with its quotes and escapes: a tab and a 0x01
// byte must appear as \t and \x01, not raw.
std::string invalidPort(const std::string& quoted, const std::string& cause) {
  return "invalid value " + quoted + " for flag -port: " + cause + "\n" + usage;
}

// The option forms (-name, --name, -name=value, -port value), the integer
// forms of -port, where parsing stops, and each error with its exact text.
TEST(FlagsTest, ParsesOptionsValuesAndTheirErrors) {
  // The integer forms follow the prefix: 0x1F90 is 8080, 0b1010 is 10, and both 0o17 and 017 are
  // 1*8+7 = 15, so "08" fails for its digit 8. An underscore may stand between digits or after a
  // prefix, as in 1_000 and 0x_1F, but not doubled, leading or trailing. The range is that of a
  // signed 64-bit number: -9223372036854775808 fits, while the same number without the sign is out
  // of range. No port range is applied, so -5 and 70000 parse.
  struct Case {
    // The arguments without the program name. Parsing stops at the first one that is not an
    // option, at "-" and at "--", so in "serve -port 1" the port stays 8080. -port takes whatever
    // comes next as its value, even "-h" or "--". A repeated option keeps its last value, and the
    // name ends at the first "=", so -port=1=2 has the value "1=2".
    std::vector<std::string> args;
    // Help wins as soon as it is met: "-h -x" exits with 0 although -x is unknown, and -help=false
    // still asks for help.
    int status;  // -1: parsed
    // Defaults to the option's own default, so a row that names no port also checks that 8080 is
    // kept.
    std::int64_t port = 8080;
    // The spellings that turn it off come after a bare -generate-vapid-keys, so a false result
    // proves that the value was read. Mixed case such as tRUE is an error.
    bool keys = false;
    // Used only by rows that exit; in those rows the port and the two switches are fillers that no
    // check reads.
    std::string text = {};
    // Last and defaulted, so that only rows about this option have to mention it.
    bool copy = false;
  } cases[] = {
      {{}, -1},
      {{"-port=9000"}, -1, 9000},
      {{"--port", "9000"}, -1, 9000},
      {{"-port", "1", "--port=2"}, -1, 2},
      {{"-port", "-5"}, -1, -5},
      {{"-port", "70000"}, -1, 70000},
      {{"-generate-vapid-keys", "-port", "1"}, -1, 1, true},
      {{"--generate-vapid-keys=T"}, -1, 8080, true},
      {{"-generate-vapid-keys=1"}, -1, 8080, true},
      {{"-generate-vapid-keys=t"}, -1, 8080, true},
      {{"-generate-vapid-keys=T"}, -1, 8080, true},
      {{"-generate-vapid-keys=TRUE"}, -1, 8080, true},
      {{"-generate-vapid-keys=true"}, -1, 8080, true},
      {{"-generate-vapid-keys=True"}, -1, 8080, true},
      {{"-generate-vapid-keys", "-generate-vapid-keys=0"}, -1},
      {{"-generate-vapid-keys", "-generate-vapid-keys=f"}, -1},
      {{"-generate-vapid-keys", "-generate-vapid-keys=F"}, -1},
      {{"-generate-vapid-keys", "-generate-vapid-keys=FALSE"}, -1},
      {{"-generate-vapid-keys", "-generate-vapid-keys=false"}, -1},
      {{"-generate-vapid-keys", "-generate-vapid-keys=False"}, -1},
      // A bool takes no next argument, so "false" ends the options.
      {{"-generate-vapid-keys", "false"}, -1, 8080, true},
      {{"serve", "-port", "1"}, -1},
      {{"-", "-port", "1"}, -1},
      {{"--", "-port", "1"}, -1},
      {{"-port", "0x1F90"}, -1, 8080},
      {{"-port", "0XfF"}, -1, 255},
      {{"-port", "0b1010"}, -1, 10},
      {{"-port", "0B1010"}, -1, 10},
      {{"-port", "0o17"}, -1, 15},
      {{"-port", "0O17"}, -1, 15},
      {{"-port", "017"}, -1, 15},
      {{"-port", "0"}, -1, 0},
      {{"-port", "-0"}, -1, 0},
      {{"-port", "+42"}, -1, 42},
      {{"-port", "1_000"}, -1, 1000},
      {{"-port", "0x_1F"}, -1, 31},
      {{"-port", "0_7"}, -1, 7},
      {{"-port", "9223372036854775807"}, -1, INT64_MAX},
      {{"-port", "-9223372036854775808"}, -1, INT64_MIN},
      {{"-port", "-0x8000000000000000"}, -1, INT64_MIN},

      {{"--help"}, 0, 0, false, usage},
      {{"-h"}, 0, 0, false, usage},
      {{"-help=false"}, 0, 0, false, usage},
      {{"-h", "-x"}, 0, 0, false, usage},

      {{"-x"}, 2, 0, false, "flag provided but not defined: -x\n" + usage},
      {{"--x=1"}, 2, 0, false, "flag provided but not defined: -x\n" + usage},
      {{"-Port", "1"}, 2, 0, false, "flag provided but not defined: -Port\n" + usage},
      {{"-port", "1", "-y"}, 2, 0, false, "flag provided but not defined: -y\n" + usage},
      {{"-port"}, 2, 0, false, "flag needs an argument: -port\n" + usage},
      {{"---port"}, 2, 0, false, "bad flag syntax: ---port\n" + usage},
      {{"--=1"}, 2, 0, false, "bad flag syntax: --=1\n" + usage},
      {{"-="}, 2, 0, false, "bad flag syntax: -=\n" + usage},
      {{"-port", "abc"}, 2, 0, false, invalidPort("\"abc\"", "parse error")},
      {{"-port="}, 2, 0, false, invalidPort("\"\"", "parse error")},
      {{"-port", "--"}, 2, 0, false, invalidPort("\"--\"", "parse error")},
      {{"-port", "-h"}, 2, 0, false, invalidPort("\"-h\"", "parse error")},
      {{"-port=1=2"}, 2, 0, false, invalidPort("\"1=2\"", "parse error")},
      {{"-port", "1e3"}, 2, 0, false, invalidPort("\"1e3\"", "parse error")},
      {{"-port", "08"}, 2, 0, false, invalidPort("\"08\"", "parse error")},
      {{"-port", "0x"}, 2, 0, false, invalidPort("\"0x\"", "parse error")},
      {{"-port", "+-1"}, 2, 0, false, invalidPort("\"+-1\"", "parse error")},
      {{"-port", " 1"}, 2, 0, false, invalidPort("\" 1\"", "parse error")},
      {{"-port", "1__0"}, 2, 0, false, invalidPort("\"1__0\"", "parse error")},
      {{"-port", "_1"}, 2, 0, false, invalidPort("\"_1\"", "parse error")},
      {{"-port", "0x1_"}, 2, 0, false, invalidPort("\"0x1_\"", "parse error")},
      {{"-port", "tab\t\x01"}, 2, 0, false, invalidPort("\"tab\\t\\x01\"", "parse error")},
      {{"-port", "9223372036854775808"}, 2, 0, false,
       invalidPort("\"9223372036854775808\"", "value out of range")},
      {{"-port", "-9223372036854775809"}, 2, 0, false,
       invalidPort("\"-9223372036854775809\"", "value out of range")},
      {{"-port", "0x8000000000000000"}, 2, 0, false,
       invalidPort("\"0x8000000000000000\"", "value out of range")},
      // The overflow is met before the stray letter.
      {{"-port", "99999999999999999999x"}, 2, 0, false,
       invalidPort("\"99999999999999999999x\"", "value out of range")},
      {{"-generate-vapid-keys=maybe"}, 2, 0, false,
       "invalid boolean value \"maybe\" for -generate-vapid-keys: parse error\n" + usage},
      {{"--generate-vapid-keys="}, 2, 0, false,
       "invalid boolean value \"\" for -generate-vapid-keys: parse error\n" + usage},
      {{"-generate-vapid-keys=tRUE"}, 2, 0, false,
       "invalid boolean value \"tRUE\" for -generate-vapid-keys: parse error\n" + usage},
      {{"-copy-sqlite-to-database"}, -1, 8080, false, {}, true},
      {{"--copy-sqlite-to-database=true", "-port=1"}, -1, 1, false, {}, true},
      {{"-copy-sqlite-to-database", "-copy-sqlite-to-database=0"}, -1},
      {{"-copy-sqlite-to-database=yes"}, 2, 0, false,
       "invalid boolean value \"yes\" for -copy-sqlite-to-database: parse error\n" + usage},
  };
  for (const auto& c : cases) {
    // Rows have no name, so the printed argument list identifies the one that failed.
    std::string label = ::testing::PrintToString(c.args);
    auto got = parseCommandLine("./sunup", c.args);
    if (c.status < 0) {
      // std::get<FlagExit> would throw on a parsed command line, but googletest evaluates the
      // streamed part only when the assertion has failed, which is when a FlagExit is there.
      ASSERT_TRUE(std::holds_alternative<CommandLine>(got)) << label << std::get<FlagExit>(got).text;
      EXPECT_EQ(std::get<CommandLine>(got).port, c.port) << label;
      EXPECT_EQ(std::get<CommandLine>(got).generateVAPIDKeys, c.keys) << label;
      EXPECT_EQ(std::get<CommandLine>(got).copySQLiteToDatabase, c.copy) << label;
    } else {
      ASSERT_TRUE(std::holds_alternative<FlagExit>(got)) << label;
      EXPECT_EQ(std::get<FlagExit>(got).status, c.status) << label;
      EXPECT_EQ(std::get<FlagExit>(got).text, c.text) << label;
    }
  }
}

}  // namespace
}  // namespace sunup
