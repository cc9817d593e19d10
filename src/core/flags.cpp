/*
 * Turns the argument list into either a filled-in set of options or an exit status with the text
 * to print, without writing anything itself. One left-to-right pass strips the hyphens, splits off
 * an "=value" and hands the value to a boolean or integer parser. Those parsers report only a
 * short reason, and the loop adds the option's name and the quoted value. The first bad argument
 * or help request ends the pass and discards what was parsed before it.
 */
#include "core/flags.h"

#include <expected>
#include <limits>

#include "core/log.h"

namespace sunup {
namespace {

constexpr std::string_view portName = "port";
constexpr std::string_view keysName = "generate-vapid-keys";
constexpr std::string_view copyName = "copy-sqlite-to-database";

// Setting bit 0x20 folds ASCII capitals and leaves digits alone, but it alters other characters:
// '_' becomes 0x7F. Only compare the result with letters.
char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores only between digits, or between a base prefix and a digit
// ("1_000", "0x_ff"); none at either end.
bool underscoresOk(std::string_view s) {
  // The kind of the last character: '^' at the start, '0' for a digit or base prefix, '_' for an
  // underscore, '!' for anything else. "1__0" fails at its second underscore because saw is then
  // '_', not '0'.
  char saw = '^';
  std::size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// The base a prefix names ("0b", "0o", "0x", or a bare "0" for octal; 10
// without one), taken off the front of `s`. A prefix needs a digit after it.
unsigned takeBasePrefix(std::string_view& s) {
  if (s.empty() || s[0] != '0') return 10;
  // A bare "0x" is too short for a prefix, so it falls through to octal, where the remaining "x"
  // is refused as a digit. A plain "0" leaves nothing to read and yields 0.
  if (s.size() >= 3) {
    const char p = lower(s[1]);
    const unsigned base = p == 'b' ? 2 : p == 'o' ? 8 : p == 'x' ? 16 : 0;
    if (base != 0) {
      s.remove_prefix(2);
      return base;
    }
  }
  s.remove_prefix(1);
  return 8;
}

// A signed 64-bit integer with an optional sign and base prefix ("0x", "0o",
// "0b", or "0" for octal), failing with "parse error" or "value out of
// range". Digits are checked before range, digit by digit, so an overflow
// ahead of a stray letter reports the overflow.
std::expected<std::int64_t, std::string_view> parseInt(std::string_view s) {
  constexpr std::string_view syntax = "parse error";
  constexpr std::string_view range = "value out of range";
  if (s.empty()) return std::unexpected(syntax);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::unexpected(syntax);

  // Kept with its prefix, because "0_7" is valid but the "_7" left after the prefix is taken off
  // would not be.
  const std::string_view unsignedText = s;
  const unsigned base = takeBasePrefix(s);

  constexpr std::uint64_t maxU = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with base no longer fits in 64 bits. For base 16 it is 2^60,
  // since 2^60 * 16 is 2^64.
  const std::uint64_t cutoff = maxU / base + 1;
  bool underscores = false;
  bool overflow = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a') + 10;
    } else {
      return std::unexpected(syntax);
    }
    if (d >= base) return std::unexpected(syntax);
    if (n >= cutoff) {
      overflow = true;
      break;
    }
    n *= base;
    std::uint64_t n1 = n + d;
    // The product fit, so only adding the digit can wrap, and a wrapped sum is smaller than n.
    if (n1 < n) {
      overflow = true;
      break;
    }
    n = n1;
  }
  if (overflow) return std::unexpected(range);
  if (underscores && !underscoresOk(unsignedText)) return std::unexpected(syntax);

  constexpr std::uint64_t limit = std::uint64_t{1} << 63;
  // The negative range reaches one further: -2^63 is accepted, +2^63 is not.
  if (!neg && n >= limit) return std::unexpected(range);
  if (neg && n > limit) return std::unexpected(range);
  // Negated while still unsigned, because 2^63 has no positive int64_t to negate.
  if (neg) return static_cast<std::int64_t>(~n + 1);
  return static_cast<std::int64_t>(n);
}

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE",
// "false", "False" are false; anything else is a parse error.
std::expected<bool, std::string_view> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(std::string_view("parse error"));
}

FlagExit failure(std::string_view program, std::string message) {
  message += '\n';
  message += usageText(program);
  return FlagExit{2, std::move(message)};
}

}  // namespace

// Names and the default port are spelled out here, so a change to the constants above or to
// CommandLine::port must be repeated in this text.
std::string usageText(std::string_view program) {
  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  out += "  -copy-sqlite-to-database\n";
  out += "    \tcopy data/data.sqlite into the empty database DATABASE_URL names, then exit.\n";
  out += "  -generate-vapid-keys\n";
  out += "    \tgenerate a new vapid key pair, which will be outputted to stdout.\n";
  out += "  -port int\n";
  out += "    \tthe port that the server should listen on (default 8080)\n";
  return out;
}

std::variant<CommandLine, FlagExit> parseCommandLine(std::string_view program,
                                                     const std::vector<std::string>& args) {
  CommandLine cl;
  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t hyphens = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      hyphens = 2;
    }
    // A view into args, not a temporary string, so name and value stay valid through the
    // iteration.
    std::string_view name = std::string_view(arg).substr(hyphens);
    if (name.empty() || name[0] == '-' || name[0] == '=')
      return failure(program, "bad flag syntax: " + arg);
    ++next;

    bool hasValue = false;
    std::string_view value;
    // Only the first '=' splits: "-port=a=b" has the value "a=b".
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      hasValue = true;
      name = name.substr(0, eq);
    }

    if (name == keysName || name == copyName) {
      bool& flag = name == keysName ? cl.generateVAPIDKeys : cl.copySQLiteToDatabase;
      // The next argument is left unread, so "-generate-vapid-keys false" sets the flag and then
      // stops at "false".
      if (!hasValue) {
        flag = true;
        continue;
      }
      auto b = parseBool(value);
      if (!b) {
        return failure(program, "invalid boolean value " + log::quote(value) + " for -" +
                                    std::string(name) + ": " + std::string(b.error()));
      }
      flag = *b;
    } else if (name == portName) {
      // Whatever follows is taken, even with a leading hyphen: "-port -5" gives -5. "-port="
      // already has a value, an empty one, and fails as a parse error instead.
      if (!hasValue && next < args.size()) {
        value = args[next++];
        hasValue = true;
      }
      if (!hasValue) return failure(program, "flag needs an argument: -" + std::string(name));
      auto n = parseInt(value);
      if (!n) {
        return failure(program, "invalid value " + log::quote(value) + " for flag -" +
                                    std::string(name) + ": " + std::string(n.error()));
      }
      cl.port = *n;
    } else if (name == "help" || name == "h") {
      return FlagExit{0, usageText(program)};
    } else {
      return failure(program, "flag provided but not defined: -" + std::string(name));
    }
  }
  return cl;
}

}  // namespace sunup
