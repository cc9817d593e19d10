#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace sunup {

// What kind of failure an error is, so callers can tell a missing record from
// a broken store without reading message texts. `unavailable`: a store or
// service that cannot be reached now and may be again soon (ask later).
enum class ErrorKind { other, notFound, timeout, cancelled, limitReached, unavailable };

// An error is its message chain: every caller that adds context puts a phrase
// ahead of the cause ("failed to initialize db: disk I/O error"). The kind of
// the innermost cause is kept, so wrapped errors can still be tested.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::other)
      : message_(std::move(message)), kind_(kind) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }

  // Returns "phrase: cause" with the cause's kind.
  Error wrap(std::string_view phrase) const {
    std::string m(phrase);
    m += ": ";
    m += message_;
    return Error(std::move(m), kind_);
  }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::other;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: `return fail("bad thing");`.
inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::other) {
  return std::unexpected<Error>(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// The message of a caught exception, for code that turns exceptions into
// errors at a boundary.
inline std::string exceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace sunup
