#pragma once

#include <cstddef>
#include <cstdint>

#include <boost/beast/http/basic_parser.hpp>

#include "http/server/message.h"

namespace sunup::http {

// Fills a Request straight from Beast's push parser, without Beast's own
// header container (which throws on values over 64 KiB). Header names come out
// in lower case; a repeated field joins the earlier one as "a, b", as HTTP
// allows. One parser reads one request; the session makes a new one for the
// next.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Clears `request`, which must outlive the parser. Past maxHeaderBytes or a
  // single field over maxFieldBytes, put() fails with header_limit; past
  // maxBodyBytes with body_limit.
  RequestParser(Request& request, std::size_t maxHeaderBytes, std::size_t maxFieldBytes, std::size_t maxBodyBytes);

  int version = 11;  // 10 or 11: Beast takes no other
  bool hasHost = false;
  bool expectContinue = false;
  bool fieldTooLarge = false;
  int refusedStatus = 0;  // framing or Host refused once the head is read

  bool inChunkedBody() const { return is_header_done() && chunked() && !is_done(); }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int v,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  // What Beast lets through but a proxy in front might read differently.
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override;
  std::size_t on_body_impl(string_view body, error_code&) override;
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override;
  void on_finish_impl(error_code&) override {}

  Request& request_;
  std::size_t maxField_;
  int hostCount_ = 0;
  bool hasTransferEncoding_ = false;
};

}  // namespace sunup::http
