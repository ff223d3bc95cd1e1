// Builder for the JSON results of page operations: every key the operation answers is present
// from the start with an empty default, "success" is false and "error" empty until the very end.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "core/json.h"

namespace q {

// Where "error" appears: always (empty until a failure), only once the operation fails, or never.
enum class ErrorKey { Always, OnFailure, Never };

class OpResult {
 public:
  // `defaults` is an object of the operation's own keys with their empty values.
  explicit OpResult(json defaults = json::object(), bool withError = true)
      : OpResult(std::move(defaults), withError ? ErrorKey::Always : ErrorKey::Never) {}
  OpResult(json defaults, ErrorKey errorKey);

  OpResult& set(const std::string& key, json value) {
    j_[key] = std::move(value);
    return *this;
  }
  // Marks the failure and answers the text; "success" stays false.
  std::string fail(const std::string& message);
  // Marks success and answers the text.
  std::string succeed();
  json& raw() { return j_; }
  const json& raw() const { return j_; }
  std::string text() const { return dumpJson(j_); }

 private:
  json j_;
  ErrorKey errorKey_;
};

}  // namespace q
