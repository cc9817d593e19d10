/*
 * Formats log lines and writes them out one at a time. The levelled calls go through record, which
 * puts a time head before the text from formatRecord, while plain and fatal skip the level and
 * attributes. All of them end in emit, where one mutex guards both the output and the replaceable
 * sink. Formatting happens before that lock is taken, so threads wait only for the output itself.
 */
#include "core/log.h"

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/utf8.h"

namespace sunup::log {
namespace {

// A static inside the function is built on first use, so logging also works while other static
// objects are still being initialised.
std::mutex& sinkMutex() {
  static std::mutex m;
  return m;
}

// Access only with sinkMutex held. An empty function means standard error.
std::function<void(std::string_view)>& sink() {
  static std::function<void(std::string_view)> s;
  return s;
}

// The lock is held while the sink runs and the mutex is not recursive, so a sink must not log.
void emit(std::string line) {
  std::lock_guard lock(sinkMutex());
  if (sink()) {
    sink()(line);
    return;
  }
  // One write per line keeps lines whole when several processes share stderr.
  std::string_view rest = line;
  // write may take only part of the line, so the loop continues with the remainder. On an error or
  // zero progress the rest is dropped, and the caller is not told.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

const char* levelWord(Level level) {
  switch (level) {
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

// Printable unless a control character (C0, DEL, C1) or one of the invisible
// format characters: soft hyphen, zero-width and direction marks, line and
// paragraph separators, the byte-order mark.
bool isPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return false;
  if (c == 0xad || (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) ||
      (c >= 0x2060 && c <= 0x2064) || c == 0xfeff)
    return false;
  if (c >= 0xd800 && c <= 0xdfff) return false;
  // The last two code points of each plane are noncharacters, such as U+FFFE, U+FFFF and U+1FFFF.
  if ((c & 0xfffe) == 0xfffe) return false;
  return true;
}

bool isSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0d) || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// A backslash alone does not force quotes: a\b stays bare, and is doubled only when something else
// in the value calls for quoting.
bool needsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    auto [c, len] = utf8::decode(s.substr(i));
    if (len == 0) return true;  // invalid byte
    if (c == '=' || c == '"' || isSpace(c) || !isPrintable(c)) return true;
    i += len;
  }
  return false;
}

// Writes a fixed number of digits from the highest nibble down, keeping leading zeros: value 7
// with two digits gives 07.
void appendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static const char* hex = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(value >> shift) & 0xf];
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    auto [c, len] = utf8::decode(s.substr(i));
    if (len == 0) {
      // There is no code point to show here, so the raw byte is written: a stray 0xFF becomes
      // \xff.
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintable(c)) {
          out.append(s.substr(i, len));
        } else if (c < 0x80) {
          appendHex(out, "\\x", static_cast<unsigned>(c), 2);
        } else if (c < 0x10000) {
          appendHex(out, "\\u", static_cast<unsigned>(c), 4);
        } else {
          appendHex(out, "\\U", static_cast<unsigned>(c), 8);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string formatValue(const Attr& attr) {
  if (attr.text && needsQuoting(attr.value)) return quote(attr.value);
  return attr.value;
}

std::string timeHead(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // localtime_r fills the caller's own struct, so threads formatting at the same time do not share
  // a buffer.
  localtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// The message goes in as given; only attribute values pass through the quoting rules.
std::string formatRecord(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  std::string line = levelWord(level);
  line += ' ';
  line += message;
  for (const Attr& a : attrs) {
    line += ' ';
    line += a.key;
    line += '=';
    line += formatValue(a);
  }
  return line;
}

namespace {
// The time is taken before emit waits for the lock, so lines from different threads can appear
// slightly out of time order.
void record(Level level, std::string_view message, std::initializer_list<Attr> attrs) {
  std::string line = timeHead(std::chrono::system_clock::now());
  line += ' ';
  line += formatRecord(level, message, attrs);
  line += '\n';
  emit(std::move(line));
}
}  // namespace

void info(std::string_view message, std::initializer_list<Attr> attrs) { record(Level::info, message, attrs); }
void warn(std::string_view message, std::initializer_list<Attr> attrs) { record(Level::warn, message, attrs); }
void error(std::string_view message, std::initializer_list<Attr> attrs) { record(Level::error, message, attrs); }

void plain(std::string_view text) {
  std::string line = timeHead(std::chrono::system_clock::now());
  line += ' ';
  line += text;
  if (line.empty() || line.back() != '\n') line += '\n';
  emit(std::move(line));
}

void fatal(std::string_view message) {
  plain(message);
  // _Exit runs no destructors or exit handlers. Nothing is lost on standard error, since emit
  // writes to it without a buffer.
  std::_Exit(1);
}

void setSinkForTesting(std::function<void(std::string_view)> s) {
  std::lock_guard lock(sinkMutex());
  // Taking emit's mutex means the sink is never replaced while a line is passing through it.
  sink() = std::move(s);
}

}  // namespace sunup::log
