#include "core/http_client.h"

#include <curl/curl.h>

#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <expected>
#include <mutex>

#include "core/ascii.h"
#include "core/curl_handles.h"
#include "core/log.h"

namespace sunup {
namespace {

namespace bhttp = boost::beast::http;
using ascii::lower;

// "GET" -> "Get", the operation word of the error texts.
std::string operationWord(std::string_view method) {
  std::string out = lower(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The reason phrase HTTP/2 leaves out, so that status texts read the same
// over either version: "429 Too Many Requests".
std::string_view reasonPhrase(int status) {
  if (status < 100 || status > 999) return {};
  auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  if (known == bhttp::status::unknown) return {};
  auto reason = bhttp::obsolete_reason(known);
  return {reason.data(), reason.size()};
}

bool headerTextIsClean(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// Everything one transfer's callbacks write to.
struct Transfer {
  std::size_t maxBodyBytes = 0;
  HTTPClient::Response response;
  bool bodyTooLarge = false;
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->response.body.size() + n > t->maxBodyBytes) {
    t->bodyTooLarge = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  t->response.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after a redirect or an interim 1xx): only the
    // final one is kept.
    t->response.headers.clear();
    t->response.body.clear();
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    int code = 0;
    for (std::size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    std::string text(rest);
    // HTTP/2 has no reason phrase.
    if (text.size() <= 3 && !reasonPhrase(code).empty()) {
      text += ' ';
      text += reasonPhrase(code);
    }
    t->response.statusText = std::move(text);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->response.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
  return n;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderSlist = std::unique_ptr<curl_slist, SlistDeleter>;

// `Get "https://example.test/": cause`, the form of every request's error.
std::unexpected<Error> requestError(const HTTPClient::Request& request, std::string_view cause, ErrorKind kind) {
  std::string m = operationWord(request.method);
  m += " \"";
  m += request.url;
  m += "\": ";
  m += cause;
  return fail(std::move(m), kind);
}

// The header lines libcurl sends; fails with "invalid header <name>" for a
// name or value that would split a line.
std::expected<HeaderSlist, std::string> headerList(const HTTPClient::Request& request) {
  HeaderSlist headers;
  auto addHeader = [&](const std::string& line) { headers.reset(curl_slist_append(headers.release(), line.c_str())); };
  bool hasContentType = false;
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || !headerTextIsClean(name) || !headerTextIsClean(value) ||
        name.find(':') != std::string::npos) {
      return std::unexpected("invalid header " + name);
    }
    if (lower(name) == "content-type") hasContentType = true;
    // "Name;" is libcurl's way of sending a header with an empty value.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // No waiting for "100 Continue" before a large body, and no form type on a
  // body the caller did not label.
  addHeader("Expect:");
  if (!hasContentType) addHeader("Content-Type:");
  return headers;
}

// Sets options and keeps the first failure. Every option is checked: an
// unsupported one (an old libcurl without CURLOPT_PROTOCOLS_STR) would
// quietly drop a promise such as "http and https only".
struct OptionSetter {
  CURL* e;
  CURLcode failed = CURLE_OK;
  const char* failedOption = "";

  template <typename T>
  void operator()(CURLoption option, T value) {
    CURLcode rc = curl_easy_setopt(e, option, value);
    if (rc != CURLE_OK && failed == CURLE_OK) {
      failed = rc;
      const curl_easyoption* info = curl_easy_option_by_id(option);
      failedOption = info && info->name ? info->name : "unknown";
    }
  }
};

// What one transfer's options point to; each must outlive the transfer.
struct TransferBuffers {
  CURLSH* share;
  char* errorBuffer;  // CURL_ERROR_SIZE bytes
  curl_slist* headers;
  Transfer* transfer;
};

void setTransferOptions(OptionSetter& set, const HTTPClient::Request& request, const HTTPClient::Options& options,
                        const TransferBuffers& to) {
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, to.share);
  set(CURLOPT_ERRORBUFFER, to.errorBuffer);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, static_cast<long>(options.maxRedirects));
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_USERAGENT, options.userAgent.c_str());
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeout.count()));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.value_or(options.totalTimeout).count()));
  set(CURLOPT_HTTPHEADER, to.headers);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  set(CURLOPT_WRITEDATA, to.transfer);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_HEADERDATA, to.transfer);

  // GET and POST are set as such (not as custom methods) so that redirects
  // change the method the way browsers do.
  if (request.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (request.method == "POST") {
      set(CURLOPT_POST, 1L);
    } else {
      set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.method == "POST" || !request.body.empty()) {
      set(CURLOPT_POSTFIELDS, request.body.data());
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
  }
}

// How a transfer on the multi handle ended.
struct Ran {
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  std::string multiError;
};

// Drives the multi handle until `e` is done, `ctx` is cancelled or the multi
// handle fails.
Ran runTransfer(CURLM* multi, CURL* e, const Context::Ptr& ctx) {
  Ran ran;
  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      ran.multiError = curl_multi_strerror(mc);
      return ran;
    }
    int queued = 0;
    bool done = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        ran.result = msg->data.result;
        done = true;
      }
    }
    if (done) return ran;
    if (ctx && ctx->cancelled()) {
      ran.cancelled = true;
      return ran;
    }
    mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) {
      ran.multiError = curl_multi_strerror(mc);
      return ran;
    }
  }
}

}  // namespace

std::optional<std::string> HTTPClient::Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

struct HTTPClient::Impl {
  CurlHandlePool handles;
};

HTTPClient::HTTPClient() : HTTPClient(Options{}) {}

HTTPClient::HTTPClient(Options options) : options_(std::move(options)) {
  // Where the entry point already did it, this only reads its result.
  if (auto r = initCurl(); !r) log::error("http client without libcurl", {{"error", r.error()}});
  impl_ = std::make_unique<Impl>();
}

HTTPClient::~HTTPClient() = default;

HTTPClient::Session::Session(const HTTPClient& client, std::unique_ptr<CurlHandle> handle)
    : client_(&client), handle_(std::move(handle)) {}
HTTPClient::Session::Session(Session&&) noexcept = default;
HTTPClient::Session& HTTPClient::Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    release();
    client_ = other.client_;
    handle_ = std::move(other.handle_);
    watched_ = std::move(other.watched_);
    wake_ = std::move(other.wake_);
  }
  return *this;
}
HTTPClient::Session::~Session() { release(); }

void HTTPClient::Session::release() {
  // The wake-up refers to the handle: gone before the handle is.
  wake_ = {};
  watched_.reset();
  if (handle_) client_->impl_->handles.release(std::move(handle_));
}

HTTPClient::Session HTTPClient::session() const { return Session(*this, impl_->handles.acquire()); }

Result<HTTPClient::Response> HTTPClient::Session::send(const Context::Ptr& ctx, const Request& request) {
  // A handle libcurl could not make is tried again, so the error comes from
  // perform with its usual text.
  if (!handle_) handle_ = client_->impl_->handles.acquire();
  return client_->perform(*this, ctx, request);
}

Result<HTTPClient::Response> HTTPClient::send(const Context::Ptr& ctx, const Request& request) const {
  return session().send(ctx, request);
}

Result<HTTPClient::Response> HTTPClient::perform(Session& session, const Context::Ptr& ctx,
                                                 const Request& request) const {
  auto failure = [&](std::string_view cause, ErrorKind kind = ErrorKind::other) {
    return requestError(request, cause, kind);
  };
  if (ctx && ctx->cancelled()) return failure("context canceled", ErrorKind::cancelled);
  if (request.method.empty() || !headerTextIsClean(request.method) ||
      request.method.find(' ') != std::string::npos) {
    return failure("invalid method " + request.method);
  }

  if (!session.handle_) return failure("cannot create a transfer");
  CURL* e = session.handle_->easy;
  CURLM* multi = session.handle_->multi;
  // The options point into this call's locals: back to a fresh handle's on
  // every way out. The connections stay with the multi.
  struct Reset {
    CURL* e;
    ~Reset() { curl_easy_reset(e); }
  } reset{e};

  Transfer t;
  t.maxBodyBytes = request.maxBodyBytes.value_or(options_.maxBodyBytes);
  char errbuf[CURL_ERROR_SIZE] = {};
  auto headers = headerList(request);
  if (!headers) return failure(headers.error());
  OptionSetter set{e};
  setTransferOptions(set, request, options_, {impl_->handles.share(), errbuf, headers->get(), &t});
  if (set.failed != CURLE_OK)
    return failure(std::string("cannot set option ") + set.failedOption + ": " + curl_easy_strerror(set.failed));

  if (curl_multi_add_handle(multi, e) != CURLM_OK) return failure("cannot create a transfer");
  // Cancelling wakes the poll at once instead of at its next timeout. A
  // wake-up between requests only makes one later poll return early.
  if (session.watched_ != ctx) {
    session.wake_ = {};
    session.watched_ = ctx;
    if (ctx) session.wake_ = ctx->onCancel([multi] { curl_multi_wakeup(multi); });
  }
  const Ran ran = runTransfer(multi, e, ctx);
  curl_multi_remove_handle(multi, e);

  if (ran.cancelled) return failure("context canceled", ErrorKind::cancelled);
  if (!ran.multiError.empty()) return failure(ran.multiError);
  if (ran.result != CURLE_OK) {
    if (t.bodyTooLarge) {
      return failure("response body exceeds " + std::to_string(t.maxBodyBytes) + " bytes");
    }
    if (ran.result == CURLE_TOO_MANY_REDIRECTS) {
      return failure("stopped after " + std::to_string(options_.maxRedirects + 1) + " redirects");
    }
    std::string cause = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(ran.result));
    return failure(cause, ran.result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::timeout : ErrorKind::other);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = static_cast<int>(status);
  return std::move(t.response);
}

}  // namespace sunup
