#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace q {

struct Regex::Impl {
  pcre2_code* code = nullptr;
};

Regex::Regex(std::string_view pattern) : impl_(std::make_unique<Impl>()) {
  int errcode = 0;
  PCRE2_SIZE erroff = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                              PCRE2_UTF | PCRE2_UCP, &errcode, &erroff, nullptr);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(errcode, msg, sizeof msg);
    throw std::runtime_error("regex: " + std::string(reinterpret_cast<char*>(msg)));
  }
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() {
  if (impl_ && impl_->code != nullptr) pcre2_code_free(impl_->code);
}

// Successive non-overlapping matches; an empty match right after the previous match is not
// reported (so "ab。cd" split by a sentence pattern gives two pieces, not three).
std::vector<std::pair<std::size_t, std::size_t>> Regex::findAll(std::string_view subject) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  const PCRE2_SIZE n = subject.size();
  PCRE2_SIZE pos = 0;
  bool havePrev = false;
  PCRE2_SIZE prevEnd = 0;
  while (pos <= n) {
    int rc = pcre2_match(impl_->code, s, n, pos, 0, md, nullptr);
    if (rc < 0) break;
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
    bool accept = true;
    if (ov[1] == pos) {
      if (havePrev && ov[0] == prevEnd) accept = false;
      if (pos >= n) {
        pos = n + 1;
      } else {
        ++pos;
        while (pos < n && (s[pos] & 0xC0) == 0x80) ++pos;
      }
    } else {
      pos = ov[1];
    }
    prevEnd = ov[1];
    havePrev = true;
    if (accept) out.emplace_back(ov[0], ov[1]);
  }
  pcre2_match_data_free(md);
  return out;
}

std::vector<std::string> Regex::matchAll(std::string_view subject) const {
  std::vector<std::string> out;
  for (auto [b, e] : findAll(subject)) out.emplace_back(subject.substr(b, e - b));
  return out;
}

bool Regex::search(std::string_view subject) const {
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       0, 0, md, nullptr);
  pcre2_match_data_free(md);
  return rc >= 0;
}

std::string Regex::replaceAll(std::string_view subject, std::string_view replacement) const {
  std::string out;
  std::size_t last = 0;
  for (auto [b, e] : findAll(subject)) {
    out.append(subject.substr(last, b - last));
    out.append(replacement);
    last = e;
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace q
