/*
 * Builds errors that hold a shared copy of their cause and searches that chain by kind. A new link
 * takes over its cause's kind and HTTP status, so callers can branch without unwrapping.
 */
#include "core/error.h"

namespace q {

Error Error::wrap(const std::string& prefix, const Error& cause) {
  Error e(prefix + cause.message_, cause.kind_);
  e.httpStatus_ = cause.httpStatus_;
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::withCause(std::string message, const Error& cause) {
  Error e(std::move(message), cause.kind_);
  e.httpStatus_ = cause.httpStatus_;
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

bool Error::is(ErrorKind k) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == k) return true;
  }
  return false;
}

}  // namespace q
