/*
 * Reads KEY=value text in one pass and puts the results into the process environment without
 * replacing variables that are already set. Line ends are normalized first; the parser then
 * alternates between a name and its value, expanding references from the values it has stored so
 * far. Nothing is set until the whole text has parsed, so an error anywhere leaves the environment
 * as it was. Loading reports no failure to its caller.
 */
#include "core/dotenv.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unordered_map>

#include "core/log.h"
#include "core/utf8.h"

namespace sunup {
namespace {

// Byte length of the blank (not a line feed) at the front of `s`, or 0. NEL
// and NO-BREAK SPACE count, so values pasted from rich text trim as expected.
std::size_t blankLen(std::string_view s) {
  if (s.empty()) return 0;
  switch (s[0]) {
    case ' ': case '\t': case '\v': case '\f': case '\r': return 1;
    default: break;
  }
  if (s.size() >= 2 && s[0] == '\xc2' && (s[1] == '\x85' || s[1] == '\xa0')) return 2;
  return 0;
}

// The last byte is tried alone first, then the last two together, because a two-byte blank cannot
// be recognized by its second byte.
bool endsWithBlank(std::string_view s) {
  if (s.empty()) return false;
  if (blankLen(s.substr(s.size() - 1)) == 1) return true;
  return s.size() >= 2 && blankLen(s.substr(s.size() - 2)) == 2;
}

std::string_view trimBlanks(std::string_view s) {
  while (std::size_t n = blankLen(s)) s.remove_prefix(n);
  while (endsWithBlank(s)) s.remove_suffix(blankLen(s.substr(s.size() - 1)) == 1 ? 1 : 2);
  return s;
}

bool isAsciiNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.';
}

bool isReferenceChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// References can double a value on every line, so a few hundred bytes could
// otherwise ask for all memory.
constexpr std::size_t kMaxValueBytes = 64 << 10;
// Bounds both the stored values together and the size of the file that is read.
constexpr std::size_t kMaxTotalBytes = 1 << 20;

// Good for one run: pos_ only moves forward and run() moves vars_ out at the end. vars_ keeps
// names in the order of their first assignment, and index_ maps each name to its position there.
class Parser {
 public:
  explicit Parser(std::string text) : text_(std::move(text)) {}

  Result<std::vector<std::pair<std::string, std::string>>> run() {
    while (true) {
      skipSpaceAndComments();
      if (pos_ >= text_.size()) break;
      auto name = readName();
      if (!name) return fail(name.error());
      if (!separatorFound_) break;  // a bare name closes the text: nothing to assign
      auto value = readValue();
      if (!value) return fail(value.error());
      if (value->size() > kMaxValueBytes) {
        return fail("value of " + log::quote(*name) + " is longer than " + std::to_string(kMaxValueBytes) +
                    " bytes");
      }
      // An entry without a name, such as "=x", is dropped only after its value has been read, so
      // that pos_ is already past it.
      if (!name->empty()) {
        if (auto r = assign(std::move(*name), std::move(*value)); !r) return fail(r.error());
      }
    }
    return std::move(vars_);
  }

 private:
  std::string_view rest() const { return std::string_view(text_).substr(pos_); }

  void skipBlanks() {
    while (std::size_t n = blankLen(rest())) pos_ += n;
  }

  void skipSpaceAndComments() {
    while (pos_ < text_.size()) {
      if (text_[pos_] == '\n') {
        ++pos_;
      } else if (std::size_t n = blankLen(rest())) {
        pos_ += n;
      } else if (text_[pos_] == '#') {
        std::size_t eol = text_.find('\n', pos_);
        // Stops on the line feed, which the next turn of the loop consumes.
        pos_ = eol == std::string::npos ? text_.size() : eol;
      } else {
        break;
      }
    }
  }

  Result<std::string> readName() {
    separatorFound_ = false;
    std::string_view r = rest();
    // The blank is required, so "exported=1" keeps its full name.
    if (r.starts_with("export") && blankLen(r.substr(6)) > 0) {
      pos_ += 6;
      skipBlanks();
    }
    const std::size_t start = pos_;
    for (std::size_t i = start; i < text_.size(); ++i) {
      char c = text_[i];
      if (c == '=' || c == ':') {
        std::string_view name = std::string_view(text_).substr(start, i - start);
        while (!name.empty() && blankLen(name.substr(name.size() - 1)) == 1) name.remove_suffix(1);
        pos_ = i + 1;
        separatorFound_ = true;
        return std::string(name);
      }
      // A line feed is neither a name character nor a blank, so a name must meet its separator on
      // the same line.
      if (isAsciiNameChar(c) || (blankLen(std::string_view(&text_[i], 1)) == 1)) continue;
      std::string_view at = std::string_view(text_).substr(i);
      std::size_t len = std::max<std::size_t>(utf8::decode(at).second, 1);
      return fail("unexpected character " + log::quote(at.substr(0, len)) + " in variable name near " +
                  log::quote(std::string_view(text_).substr(start)));
    }
    // Reached when only name characters and blanks remained. separatorFound_ is still false, which
    // tells run() to stop without an error.
    pos_ = text_.size();
    return std::string();
  }

  Result<std::string> readValue() {
    skipBlanks();
    // A quoted value may span lines. Parsing resumes right after the closing quote, so a comment
    // behind it is skipped as usual.
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
      const char q = text_[pos_];
      for (std::size_t i = pos_ + 1; i < text_.size(); ++i) {
        if (text_[i] != q || text_[i - 1] == '\\') continue;
        std::string_view raw = std::string_view(text_).substr(pos_ + 1, i - pos_ - 1);
        pos_ = i + 1;
        // Single quotes keep everything as written: neither references nor escapes are processed,
        // and a backslash before an inner quote stays in the value.
        if (q == '\'') return std::string(raw);
        return expand(raw, true);
      }
      std::size_t eol = text_.find('\n', pos_);
      return fail("unterminated quoted value " + text_.substr(pos_, eol == std::string::npos ? eol : eol - pos_));
    }

    // A carriage return that is not part of a line end also ends an unquoted value.
    std::size_t eol = text_.find_first_of("\n\r", pos_);
    if (eol == std::string::npos) eol = text_.size();
    std::string_view line = std::string_view(text_).substr(pos_, eol - pos_);
    pos_ = eol;
    // A comment needs a blank before its "#", so "a#b" stays whole.
    for (std::size_t i = line.size(); i-- > 1;) {
      if (line[i] == '#' && endsWithBlank(line.substr(0, i))) {
        line = line.substr(0, i);
        break;
      }
    }
    // Trimming comes before expansion, so blanks that a reference brings in are kept.
    return expand(trimBlanks(line), false);
  }

  // Expands references; in double quotes also the backslash escapes. A value
  // a reference brings in is not scanned again. Stops early once the text is
  // past kMaxValueBytes; the caller refuses it.
  std::string expand(std::string_view s, bool doubleQuoted) const {
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '\\' && i + 1 < s.size()) {
        char e = s[i + 1];
        if (e == '$') {
          out += '$';  // kept as written, and not expanded
        } else if (!doubleQuoted) {
          // Outside double quotes the backslash is literal. Only it is consumed, so the next
          // character still goes through the loop.
          out += '\\';
          ++i;
          continue;
        } else if (e == 'n') {
          out += '\n';
        } else if (e == 'r') {
          out += '\r';
        } else {
          out += e;
        }
        i += 2;
        continue;
      }
      // Stored values are themselves within kMaxValueBytes, so one more reference can overshoot
      // the limit by at most that much before this stops the loop.
      if (out.size() > kMaxValueBytes) return out;
      if (c == '$') {
        bool braced = i + 1 < s.size() && s[i + 1] == '{';
        std::size_t nameStart = i + (braced ? 2 : 1);
        std::size_t nameEnd = nameStart;
        while (nameEnd < s.size() && isReferenceChar(s[nameEnd])) ++nameEnd;
        // With HOST=db, "${HOST}:80" has nameStart 2 and nameEnd 6; "db" is appended, i becomes 7
        // and the result is "db:80". An unclosed brace or an empty name leaves the "$" as ordinary
        // text.
        bool closed = !braced || (nameEnd < s.size() && s[nameEnd] == '}');
        if (nameEnd > nameStart && closed) {
          out += lookup(s.substr(nameStart, nameEnd - nameStart));
          i = nameEnd + (braced ? 1 : 0);
          continue;
        }
      }
      out += c;
      ++i;
    }
    return out;
  }

  // Sees only names assigned earlier in this text, not the process environment; an unknown name
  // expands to nothing. The view points into vars_, so it must be used before the next assign().
  std::string_view lookup(std::string_view name) const {
    auto it = index_.find(std::string(name));
    if (it == index_.end()) return {};
    return vars_[it->second].second;
  }

  Result<void> assign(std::string name, std::string value) {
    auto [it, inserted] = index_.try_emplace(name, vars_.size());
    // A repeated name replaces its old value, so the old size is taken off: 100 bytes in all, with
    // a 10-byte value replaced by 4 bytes, makes 94. The name keeps its first position.
    std::size_t total = total_ + value.size() - (inserted ? 0 : vars_[it->second].second.size());
    if (total > kMaxTotalBytes) {
      // For a new name, index_ already points at an element vars_ does not have, so parsing must
      // end with this failure.
      return fail("values are longer than " + std::to_string(kMaxTotalBytes) + " bytes in all");
    }
    total_ = total;
    if (inserted) {
      vars_.emplace_back(std::move(name), std::move(value));
    } else {
      vars_[it->second].second = std::move(value);
    }
    return {};
  }

  std::string text_;
  std::size_t pos_ = 0;
  bool separatorFound_ = false;
  std::size_t total_ = 0;  // bytes of the values held in vars_
  std::vector<std::pair<std::string, std::string>> vars_;
  std::unordered_map<std::string, std::size_t> index_;
};

std::string withoutCarriageReturns(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // This applies inside quoted values too, so a multi-line value has plain line feeds whichever
    // line ends the file uses.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> parseDotenv(std::string_view text) {
  return Parser(withoutCarriageReturns(text)).run();
}

// Call this before starting threads that may read the environment, since setenv can race with
// getenv.
void loadDotenvFile(const std::string& path) {
  std::unique_ptr<std::FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return;
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f.get())) {
    text.append(buf, n);
    if (text.size() > kMaxTotalBytes) return;  // no sensible .env is this long
  }
  // A read error may have cut the text short, and a cut text could still parse, so none of it is
  // used.
  if (std::ferror(f.get())) return;

  auto vars = parseDotenv(text);
  if (!vars) return;
  for (const auto& [name, value] : *vars) {
    // setenv would cut a value at a NUL; such a value cannot be set at all.
    if (value.find('\0') != std::string::npos) continue;
    ::setenv(name.c_str(), value.c_str(), /*overwrite=*/0);
  }
}

}  // namespace sunup
