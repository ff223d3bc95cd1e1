// Unicode regular expressions on PCRE2 (UTF-8, Unicode properties); std::regex has neither.
//
// A match that PCRE2 cannot finish (its JIT stack or match limit on a long subject, a bad UTF-8
// subject) is answered as an error, never as "no match": a caller that reads it as "nothing
// found" would silently drop text.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace q {

class Regex {
 public:
  // Compiles with UTF and UCP; throws std::runtime_error on a bad pattern (patterns are ours).
  explicit Regex(std::string_view pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Byte ranges [begin, end) of every non-overlapping match, empty matches included the way
  // PCRE2's global matching reports them.
  Result<std::vector<std::pair<std::size_t, std::size_t>>> findAll(std::string_view subject) const;
  Result<std::vector<std::string>> matchAll(std::string_view subject) const;
  // Whether the subject holds a match (read the value: the Result's own bool is "no error").
  Result<bool> search(std::string_view subject) const;
  Result<std::string> replaceAll(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q
