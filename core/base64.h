// Standard base64 (RFC 4648 alphabet, "=" padding). The decoder is strict: every group of four
// is complete, padding only at the very end, nothing outside the alphabet (line breaks are
// skipped), so the byte count is exact (EVP_DecodeBlock counts the padding as zero bytes).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace q {

std::string base64Encode(std::string_view bytes);
// "illegal base64 data at input byte N" for text that is not standard base64.
Result<std::string> base64DecodeStrict(std::string_view text);

}  // namespace q
