// Small text helpers of the shell: trimming of Unicode white space and UTF-8 walking.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace q {

// Removes Unicode white space (ASCII blanks, NBSP, ideographic space, ...) at both ends.
std::string trimSpace(std::string_view s);

// Decodes the code point at s[i]; an invalid byte counts as one U+FFFD of length 1.
char32_t decodeUtf8(std::string_view s, std::size_t i, std::size_t& len);

// Code points in `s` (an invalid byte counts as one).
std::size_t utf8Length(std::string_view s);

}  // namespace q
