#pragma once

#include <cstddef>
#include <string_view>

namespace sunup::http {

// Checks on a request head that decide how its body is framed and whether
// the head can be trusted at all. A server that guesses here lets a body be
// read as the next request (request smuggling behind a proxy).

// What the Transfer-Encoding list of a request means for its framing.
enum class TransferCoding {
  chunked,      // the list is exactly "chunked": the body is chunked
  malformed,    // chunked is not the last coding, comes twice, carries
                // parameters, or a name is not a token: 400, then close
  unsupported,  // ends in chunked, but earlier codings are ones this server
                // does not implement (gzip, deflate, ...): 501, then close
};

// `value` is the field value, repeated fields joined with ", ". Empty list
// elements are skipped, names compare without regard to case.
TransferCoding classifyTransferEncoding(std::string_view value);

// A Host field value: uri-host [ ":" port ], uri-host being an IP literal in
// brackets, or a reg-name of unreserved, percent-encoded and sub-delim
// characters (which covers IPv4 addresses). The empty value is valid.
bool isValidHostValue(std::string_view value);

// Beast 1.81 asserts when its chunked parser, having seen the last chunk's
// size line, is handed fewer than five bytes (build without NDEBUG: the
// process aborts). No chunked body can end in fewer than the five bytes of
// "0\r\n\r\n", so while a chunked body is being read a shorter buffer can
// always wait for more input.
constexpr std::size_t kMinChunkedTail = 5;
constexpr bool mustWaitBeforeParsing(bool inChunkedBody, std::size_t buffered) {
  return inChunkedBody && buffered < kMinChunkedTail;
}

}  // namespace sunup::http
