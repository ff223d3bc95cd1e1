/*
 * Keeps one JSON object whose "success" key, and "error" where errorKey_ allows it, the closing
 * call overwrites before the object is dumped as text.
 */
#include "core/op_result.h"

namespace q {

OpResult::OpResult(json defaults, ErrorKey errorKey) : j_(std::move(defaults)), errorKey_(errorKey) {
  if (!j_.is_object()) j_ = json::object();
  j_["success"] = false;
  if (errorKey_ == ErrorKey::Always) j_["error"] = "";
}

std::string OpResult::fail(const std::string& message) {
  j_["success"] = false;
  if (errorKey_ != ErrorKey::Never) j_["error"] = message;
  return text();
}

std::string OpResult::succeed() {
  j_["success"] = true;
  return text();
}

}  // namespace q
