// GCC 12 with the sanitizers sees Beast's empty optional content length as
// maybe uninitialised: a false report, silenced for the files that compile
// Beast's parser (the warning comes after the last line, so for the file).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "http/server/request_parser.h"

#include <algorithm>
#include <string>

#include <boost/beast/http/error.hpp>

#include "core/ascii.h"
#include "http/server/request_framing.h"

namespace sunup::http {

namespace bhttp = boost::beast::http;

RequestParser::RequestParser(Request& request, std::size_t maxHeaderBytes, std::size_t maxFieldBytes,
                             std::size_t maxBodyBytes)
    : request_(request), maxField_(maxFieldBytes) {
  // Beast takes this limit as 32 bits; without the clamp a larger size would wrap round to a small
  // one.
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(maxHeaderBytes, UINT32_MAX)));
  body_limit(static_cast<std::uint64_t>(maxBodyBytes));
  // Lets one put() go on from the head into the body when both are in the buffer, instead of
  // stopping after the head.
  eager(true);
  request_.method.clear();
  request_.target.clear();
  request_.path.clear();
  request_.query.clear();
  request_.body.clear();
  request_.headers.clear();
}

void RequestParser::on_request_impl(bhttp::verb, string_view method, string_view target, int v, error_code&) {
  version = v;
  // The text is kept rather than Beast's verb, so a method Beast has no verb for still reaches the
  // handler by name.
  request_.method.assign(method.data(), method.size());
  request_.target.assign(target.data(), target.size());
}

void RequestParser::on_field_impl(bhttp::field, string_view name, string_view value, error_code& ec) {
  // Measures one field line by itself, before it is joined to an earlier one: with a limit of 100,
  // a 10-byte name and a 91-byte value are refused.
  if (name.size() + value.size() > maxField_) {
    fieldTooLarge = true;
    ec = bhttp::error::header_limit;
    return;
  }
  std::string key = ascii::lower(std::string_view(name.data(), name.size()));
  std::string_view v(value.data(), value.size());
  if (key == "host") {
    hostCount_++;
    hasHost = true;
  }
  if (key == "transfer-encoding") hasTransferEncoding_ = true;
  if (key == "expect" && ascii::equalsIgnoringCase(v, "100-continue")) expectContinue = true;
  auto [it, inserted] = request_.headers.try_emplace(std::move(key), v);
  if (!inserted) {
    it->second += ", ";
    it->second += v;
  }
}

void RequestParser::on_header_impl(error_code& ec) {
  // Testing hasHost first keeps the lookup by [] from adding an empty "host" entry to a request
  // that sent none. A bad Host is decided before Transfer-Encoding, so it gives 400 even where the
  // coding would give 501.
  if (hostCount_ > 1 || (hasHost && !isValidHostValue(request_.headers["host"]))) {
    refusedStatus = 400;
  } else if (hasTransferEncoding_) {
    switch (classifyTransferEncoding(request_.headers["transfer-encoding"])) {
      case TransferCoding::chunked: break;
      case TransferCoding::malformed: refusedStatus = 400; break;
      case TransferCoding::unsupported: refusedStatus = 501; break;
    }
  }
  // The error serves to stop the parser and is the same for a bad Host, so the reason has to be
  // read from refusedStatus.
  if (refusedStatus != 0) ec = bhttp::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // A chunked body has no length up front, so its buffer grows as the chunks arrive.
  if (length) request_.body.reserve(static_cast<std::size_t>(*length));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  // Reports the whole piece as consumed, so Beast does not offer these bytes again.
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

}  // namespace sunup::http
