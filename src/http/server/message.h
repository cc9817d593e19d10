#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sunup::http {

// One request as the handler sees it. The server has already checked the
// framing, percent-decoded the path and redirected unclean paths.
struct Request {
  std::string method;  // exactly as sent, letter case kept ("GET", "post")
  std::string target;  // raw request target ("/london?x=1")
  std::string path;    // percent-decoded path, with its leading "/" ("/london")
  std::string query;   // raw query without "?" (may be empty)
  std::string body;
  // Header names in lower case.
  std::map<std::string, std::string> headers;
  // The numeric address of the connection's peer ("127.0.0.1", "::1"); an
  // IPv4 peer of a dual-stack listener in its IPv4 form. Empty when unknown.
  std::string peer;
};

// One answer. The body is held without copying: static bytes (embedded files)
// are referenced, rendered pages are shared, other bodies are owned.
class Response {
 public:
  Response() = default;
  explicit Response(int status) : status(status) {}

  int status = 200;
  // Unset with a non-empty body: the server labels the body by sniffing it.
  std::optional<std::string> contentType;
  // Further headers such as Location.
  std::vector<std::pair<std::string, std::string>> headers;

  std::string_view body() const { return view_; }

  void setBody(std::string bytes) {
    owned_ = std::make_shared<const std::string>(std::move(bytes));
    view_ = *owned_;
  }
  void setSharedBody(std::shared_ptr<const std::string> bytes) {
    owned_ = std::move(bytes);
    view_ = owned_ ? std::string_view(*owned_) : std::string_view();
  }
  // The bytes must outlive every response (embedded files do).
  void setStaticBody(std::string_view bytes) {
    owned_.reset();
    view_ = bytes;
  }

 private:
  std::shared_ptr<const std::string> owned_;
  std::string_view view_;
};

}  // namespace sunup::http
