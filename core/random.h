// Random tokens for URLs and bridge requests, and their constant-time comparison.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace q {

// `bytes` random bytes from the system's generator as lower-case hex; throws std::runtime_error
// when the generator fails (a token nobody can guess is the point).
std::string randomHex(std::size_t bytes);
// Equal texts, compared without an early exit; empty texts never match.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace q
