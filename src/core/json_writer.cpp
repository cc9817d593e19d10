/*
 * Serialises a JSON tree by appending to a single string. Both write overloads go through
 * writeTree, which starts writeValue at depth 0; that recurses through arrays and objects, passing
 * strings and keys to appendString and numbers to appendNumber. An error passes straight back up
 * the recursion, and writeTree then returns it in place of the half-written text.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "core/utf8.h"

namespace sunup::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly four hex digits, so `cp` must not exceed 0xFFFF; callers pass ASCII characters,
// U+2028 or U+2029. For '<' (0x3C) the digits are 0, 0, 3, c.
void appendEscape(std::string& out, char32_t cp) {
  out += "\\u";
  out += kHex[(cp >> 12) & 0xF];
  out += kHex[(cp >> 8) & 0xF];
  out += kHex[(cp >> 4) & 0xF];
  out += kHex[cp & 0xF];
}

// `depth` counts the containers around `v`. On failure `out` keeps what was appended so far, so
// the caller has to discard it.
template <class JSON>
Result<void> writeValue(std::string& out, const JSON& v, int depth) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
      out += "null";
      return {};
    case value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return {};
    case value_t::number_integer:
      // Integers beyond 2^53 may be rounded here: 9007199254740993 is written as 9007199254740992.
      return appendNumber(out, static_cast<double>(v.template get<std::int64_t>()));
    case value_t::number_unsigned:
      return appendNumber(out, static_cast<double>(v.template get<std::uint64_t>()));
    case value_t::number_float:
      return appendNumber(out, v.template get<double>());
    case value_t::string:
      appendString(out, v.template get_ref<const std::string&>());
      return {};
    case value_t::binary:
      return fail("json: binary values cannot be written");
    case value_t::array:
    case value_t::object:
      break;
  }
  // Scalars have returned by now, so only containers count: 1000 nested arrays pass, the 1001st
  // arrives with depth 1000 and fails.
  if (depth >= kMaxDepth) {
    return fail("json: exceeded max depth of " + std::to_string(kMaxDepth));
  }
  if (v.is_array()) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      if (auto r = writeValue(out, e, depth + 1); !r) return r;
    }
    out += ']';
    return {};
  }
  out += '{';
  bool first = true;
  // nlohmann::json keeps members in a std::map<std::string>, whose order is
  // byte order; ordered_json keeps them as inserted.
  for (const auto& [key, e] : v.items()) {
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    if (auto r = writeValue(out, e, depth + 1); !r) return r;
  }
  out += '}';
  return {};
}

template <class JSON>
Result<std::string> writeTree(const JSON& value) {
  std::string out;
  if (auto r = writeValue(out, value, 0); !r) return fail(r.error());
  return out;
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': appendEscape(out, c); break;
        default:
          if (c < 0x20) {
            appendEscape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // Decoding starts at a lead or stray byte. A length of 0 marks invalid input, and stepping one
    // byte keeps the loop moving and lets the next byte be tried on its own.
    auto [cp, len] = utf8::decode(text.substr(i));
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // Both are legal inside JSON strings but were line terminators in JavaScript string literals
    // before ES2019.
    if (cp == 0x2028 || cp == 0x2029) {
      appendEscape(out, cp);
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
}

std::string quoteString(std::string_view text) {
  std::string out;
  // Room for the text and its two quotes; escapes can still make the string grow.
  out.reserve(text.size() + 2);
  appendString(out, text);
  return out;
}

Result<void> appendNumber(std::string& out, double x) {
  if (!std::isfinite(x)) {
    return fail("json: unsupported value: " + std::string(std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf")));
  }
  // Also true for -0, which thereby loses its sign.
  if (x == 0) {
    out += '0';
    return {};
  }
  // Shortest round-trip digits and exponent, then laid out by the rules of
  // ECMAScript's Number::toString.
  char buf[64];
  // The longest shortest-form double takes 24 characters, so the buffer cannot run out.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  auto e = sci.find('e');
  std::string digits;
  // Dropping the point leaves bare digits: 1019.9 comes as "1.0199e+03", giving digits "10199",
  // exp10 3, k 5 and n 4.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp10 = 0;
  std::string_view expText = sci.substr(e + 1);
  // std::from_chars accepts a minus but no plus, and would leave exp10 at 0.
  if (expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp10);
  int k = static_cast<int>(digits.size());
  int n = exp10 + 1;  // position of the decimal point relative to the digits

  if (negative) out += '-';
  if (k <= n && n <= 21) {
    // Whole numbers below 1e21: 1020 has digits "102" and n 4, so one zero is added.
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: "10199" with n 4 becomes 1019.9.
    out.append(digits, 0, static_cast<std::size_t>(n));
    out += '.';
    out.append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    // Small fractions down to 1e-6, where n is -5 and five zeros precede the 1.
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    // The rest takes an exponent without padding: 1e-7 has n -6 and gives "1e-7", 1e21 has n 22
    // and gives "1e+21".
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return {};
}

Result<std::string> write(const nlohmann::json& value) { return writeTree(value); }
Result<std::string> write(const nlohmann::ordered_json& value) { return writeTree(value); }

}  // namespace sunup::json
