/*
 * Decides from an Accept-Encoding value whether a gzip body may be sent. acceptsGzip() walks the
 * comma-separated members, and nonZeroWeight() reduces each one's parameters to zero, non-zero or
 * malformed. Verdicts for gzip and for "*" are gathered separately, so their order in the header
 * does not matter.
 */
#include "http/entity/accept_encoding.h"

#include <optional>

#include "core/ascii.h"

namespace sunup::http {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The weight of one list member's parameters: 1 without "q", nullopt when the
// member is malformed. Only whether it is zero matters here.
std::optional<bool> nonZeroWeight(std::string_view params) {
  bool nonZero = true;
  while (!params.empty()) {
    std::size_t semi = params.find(';');
    std::string_view param = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    std::size_t eq = param.find('=');
    // An empty parameter also ends here, so "gzip;;q=1" is malformed, while a single trailing ";"
    // is accepted.
    if (eq == std::string_view::npos) return std::nullopt;
    std::string_view name = trim(param.substr(0, eq));
    if (!ascii::equalsIgnoringCase(name, "q")) continue;
    std::string_view value = trim(param.substr(eq + 1));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
    if (value.empty() || value.size() > 5 || (value[0] != '0' && value[0] != '1')) return std::nullopt;
    if (value.size() > 1 && value[1] != '.') return std::nullopt;
    // For "0.001" this starts false and the last digit turns it true; "0.000" stays false.
    nonZero = value[0] == '1';
    for (std::size_t i = 2; i < value.size(); ++i) {
      if (value[i] < '0' || value[i] > '9') return std::nullopt;
      if (value[i] != '0') nonZero = true;
    }
  }
  return nonZero;
}

}  // namespace

bool acceptsGzip(std::string_view acceptEncoding) {
  std::optional<bool> gzip;
  std::optional<bool> any;
  while (!acceptEncoding.empty()) {
    std::size_t comma = acceptEncoding.find(',');
    std::string_view member = acceptEncoding.substr(0, comma);
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    std::size_t semi = member.find(';');
    std::string_view coding = trim(member.substr(0, semi));
    if (coding.empty()) continue;
    auto weight = nonZeroWeight(semi == std::string_view::npos ? std::string_view() : member.substr(semi + 1));
    if (!weight) continue;  // a malformed member says nothing
    if (ascii::equalsIgnoringCase(coding, "gzip") || ascii::equalsIgnoringCase(coding, "x-gzip")) {
      // Repeated members combine by "or": "gzip;q=0, x-gzip" accepts.
      gzip = gzip.value_or(false) || *weight;
    } else if (coding == "*") {
      any = any.value_or(false) || *weight;
    }
  }
  // An explicit gzip entry beats the wildcard, so "gzip;q=0, *" refuses. With neither present, as
  // in "br" or an empty value, the answer is no.
  if (gzip) return *gzip;
  return any.value_or(false);
}

}  // namespace sunup::http
