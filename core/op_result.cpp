#include "core/op_result.h"

namespace q {

OpResult::OpResult(json defaults, bool withError) : j_(std::move(defaults)), withError_(withError) {
  if (!j_.is_object()) j_ = json::object();
  j_["success"] = false;
  if (withError_) j_["error"] = "";
}

std::string OpResult::fail(const std::string& message) {
  j_["success"] = false;
  if (withError_) j_["error"] = message;
  return text();
}

std::string OpResult::succeed() {
  j_["success"] = true;
  return text();
}

}  // namespace q
