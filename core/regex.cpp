// Wraps PCRE2 for UTF-8 text. The constructor compiles the pattern once, and each search creates
// its own match data, so no match state stays in the object. findAll walks the subject and answers
// byte ranges, on which matchAll and replaceAll build; search asks for a single match. A bad
// pattern throws, while a failed match comes back as an Error. The width macro must stand before
// pcre2.h, where it selects the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include <pcre2.h>

#include <stdexcept>

namespace q {

struct Regex::Impl {
  pcre2_code* code = nullptr;
};

namespace {

Error matchError(int rc) {
  PCRE2_UCHAR msg[256];
  if (pcre2_get_error_message(rc, msg, sizeof msg) < 0) return Error("regex match error " + std::to_string(rc));
  return Error("regex match error: " + std::string(reinterpret_cast<char*>(msg)));
}

// Frees the match data on every way out of a search; md is null when memory ran out, so it is
// checked before use.
struct MatchData {
  explicit MatchData(const pcre2_code* code) : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
  pcre2_match_data* md;
};

}  // namespace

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
  // The result is not needed: without JIT code pcre2_match falls back to its interpreter.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

Regex::~Regex() {
  if (impl_ && impl_->code != nullptr) pcre2_code_free(impl_->code);
}

// Successive non-overlapping matches; an empty match right after the previous match is not
// reported (so "ab。cd" split by a sentence pattern gives two pieces, not three).
Result<std::vector<std::pair<std::size_t, std::size_t>>> Regex::findAll(std::string_view subject) const {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  MatchData data(impl_->code);
  if (data.md == nullptr) return Error("regex: out of memory");
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  const PCRE2_SIZE n = subject.size();
  PCRE2_SIZE pos = 0;
  bool havePrev = false;
  PCRE2_SIZE prevEnd = 0;
  while (pos <= n) {
    int rc = pcre2_match(impl_->code, s, n, pos, 0, data.md, nullptr);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) return matchError(rc);
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.md);
    bool accept = true;
    // "x*" on "axb" gives (0,0), then (1,2); the empty match at 2 touches that end and is dropped,
    // and (3,3) closes the list. Stepping past an empty match keeps the loop from finding it
    // forever.
    if (ov[1] == pos) {
      if (havePrev && ov[0] == prevEnd) accept = false;
      if (pos >= n) {
        pos = n + 1;
      } else {
        // In UTF mode a search must start at a character, so continuation bytes are skipped.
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
  return out;
}

Result<std::vector<std::string>> Regex::matchAll(std::string_view subject) const {
  auto ranges = findAll(subject);
  if (!ranges.ok()) return ranges.error();
  std::vector<std::string> out;
  for (auto [b, e] : *ranges) out.emplace_back(subject.substr(b, e - b));
  return out;
}

Result<bool> Regex::search(std::string_view subject) const {
  MatchData data(impl_->code);
  if (data.md == nullptr) return Error("regex: out of memory");
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.md,
                       nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return false;
  if (rc < 0) return matchError(rc);
  return true;
}

// The replacement goes in as plain text: "$1" stays "$1".
Result<std::string> Regex::replaceAll(std::string_view subject, std::string_view replacement) const {
  auto ranges = findAll(subject);
  if (!ranges.ok()) return ranges.error();
  std::string out;
  std::size_t last = 0;
  for (auto [b, e] : *ranges) {
    out.append(subject.substr(last, b - last));
    out.append(replacement);
    last = e;
  }
  out.append(subject.substr(last));
  return out;
}

}  // namespace q
