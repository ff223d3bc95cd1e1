// Error values with a cause chain. The text of a wrapped error is the wrapper's prefix followed by
// the cause's text (the "%w" convention), and the cause stays reachable so callers can branch on
// what went wrong underneath (a time-out, a cancel, an HTTP status).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace q {

enum class ErrorKind {
  Generic,
  Cancelled,           // the caller's context was cancelled
  Timeout,             // a deadline passed
  HttpStatus,          // the peer answered with a status the caller treats as failure
  InsufficientTokens,  // back-end code 4023
  NotFound,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  // prefix + cause text; the cause stays attached.
  static Error wrap(const std::string& prefix, const Error& cause);
  // An error whose text is `message` (independent of the cause's text) with the cause attached.
  static Error withCause(std::string message, const Error& cause);

  const std::string& message() const { return message_; }
  const char* what() const { return message_.c_str(); }
  ErrorKind kind() const { return kind_; }
  int httpStatus() const { return httpStatus_; }
  Error& setHttpStatus(int s) {
    httpStatus_ = s;
    return *this;
  }
  // The transport's own code (libcurl's CURLcode) of a failed exchange; 0 when none.
  int transportCode() const { return transportCode_; }
  Error& setTransportCode(int c) {
    transportCode_ = c;
    return *this;
  }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any cause in its chain has the kind.
  bool is(ErrorKind k) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
  int httpStatus_ = 0;
  int transportCode_ = 0;
  std::shared_ptr<const Error> cause_;
};

// A value or an error. Small on purpose: enough for the Go-style (value, error) results.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// For operations that only succeed or fail.
class Status {
 public:
  Status() = default;
  Status(Error err) : err_(std::move(err)) {}  // NOLINT(google-explicit-constructor)
  static Status OK() { return {}; }
  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::optional<Error> err_;
};

}  // namespace q
