// Unicode regular expressions on PCRE2 (UTF-8, Unicode properties); std::regex has neither.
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
  std::vector<std::pair<std::size_t, std::size_t>> findAll(std::string_view subject) const;
  std::vector<std::string> matchAll(std::string_view subject) const;
  bool search(std::string_view subject) const;
  std::string replaceAll(std::string_view subject, std::string_view replacement) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q
