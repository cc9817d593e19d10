#include "core/json_reader.h"

#include <string>

#include "core/json_writer.h"
#include "core/utf8.h"

namespace sunup::json {
namespace {

using JSON = nlohmann::json;

// Builds the tree through nlohmann's own DOM builder, refusing to nest deeper
// than kMaxDepth: the parser keeps its stack on the heap, so without a bound
// a body of brackets alone would grow the tree until memory runs out.
class BoundedBuilder {
 public:
  explicit BoundedBuilder(JSON& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(JSON::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(JSON::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(JSON::number_float_t v, const std::string& s) { return dom_.number_float(v, s); }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(JSON::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() { --depth_; return dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { --depth_; return dom_.end_array(); }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    error_ = ex.what();
    return dom_.parse_error(0, std::string(), ex);
  }

  const std::string& error() const { return error_; }

 private:
  bool enter() {
    if (++depth_ > kMaxDepth) {
      error_ = "exceeded max depth of " + std::to_string(kMaxDepth);
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<JSON> dom_;
  int depth_ = 0;
  std::string error_;
};

// Invalid bytes can only be valid JSON inside strings, where a lenient reader
// takes them as U+FFFD; anywhere else the parser still rejects the text.
std::string replaceInvalidUTF8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    auto [cp, len] = utf8::decode(text.substr(i));
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

Result<JSON> read(std::string_view text, bool strict) {
  std::string clean = replaceInvalidUTF8(text);
  JSON root;
  BoundedBuilder builder(root);
  bool ok = false;
  try {
    ok = JSON::sax_parse(clean.data(), clean.data() + clean.size(), &builder,
                         nlohmann::json::input_format_t::json, strict);
  } catch (const std::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  if (!ok) {
    return fail("invalid JSON: " + (builder.error().empty() ? std::string("parse error") : builder.error()));
  }
  return root;
}

}  // namespace

Result<nlohmann::json> readFirstValue(std::string_view text) { return read(text, false); }
Result<nlohmann::json> readDocument(std::string_view text) { return read(text, true); }

std::string_view typeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::object: return "object";
    case nlohmann::json::value_t::array: return "array";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::boolean: return "bool";
    case nlohmann::json::value_t::null: return "null";
    default: return "number";
  }
}

std::string cannotUnmarshal(const nlohmann::json& got, std::string_view into) {
  std::string m = "cannot unmarshal ";
  m += typeName(got);
  m += " into ";
  m += into;
  return m;
}

}  // namespace sunup::json
