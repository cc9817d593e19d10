/*
 * Makes entity tags from content and looks them up in If-None-Match lists. The list is read in one
 * pass with a shared index `i`, and the syntax of the whole field is checked along with the
 * comparison.
 */
#include "http/entity/etag.h"

#include <stdexcept>

#include <openssl/evp.h>

namespace sunup::http {

std::string strongETag(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr) != 1 || n < 16)
    throw std::runtime_error("sha-256 digest failed");  // only without memory: nothing sensible goes on
  static constexpr char hex[] = "0123456789abcdef";
  std::string tag = "\"";
  // The first 16 digest bytes give two digits each, high half first (0xa7 becomes "a7"), so the
  // tag is 34 characters long with its quotes.
  for (unsigned int i = 0; i < 16; ++i) {
    tag += hex[digest[i] >> 4];
    tag += hex[digest[i] & 15];
  }
  tag += '"';
  return tag;
}

bool ifNoneMatchMatches(std::string_view field, std::string_view etag) {
  auto opaque = [](std::string_view tag) {
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  const std::string_view wanted = opaque(etag);
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < field.size() && (field[i] == ' ' || field[i] == '\t')) ++i;
  };
  skipSpace();
  // The star counts only when it is the whole field; followed by anything but blanks, it matches
  // nothing.
  if (i < field.size() && field[i] == '*') {
    ++i;
    skipSpace();
    return i == field.size();
  }
  bool matched = false;
  while (i < field.size()) {
    skipSpace();
    if (i < field.size() && field[i] == ',') {  // empty list members are allowed
      ++i;
      continue;
    }
    if (i == field.size()) break;
    std::size_t start = i;
    if (field.compare(i, 2, "W/") == 0) i += 2;
    if (i >= field.size() || field[i] != '"') return false;
    std::size_t close = field.find('"', i + 1);
    if (close == std::string_view::npos) return false;
    std::string_view tag = field.substr(start, close + 1 - start);
    // For W/"abc" the first quote is at 2 and the length is 7, so this checks the 3 characters
    // from index 3.
    for (char c : tag.substr(tag.find('"') + 1, tag.size() - tag.find('"') - 2)) {
      // etagc: 0x21, 0x23-0x7E, obs-text
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 0x21 || u == 0x7F) return false;
    }
    // No early return on a match: a malformed member further on must still make the answer false.
    if (opaque(tag) == wanted) matched = true;
    i = close + 1;
    skipSpace();
    if (i < field.size() && field[i] != ',') return false;
  }
  return matched;
}

}  // namespace sunup::http
