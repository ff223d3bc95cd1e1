// Diagnostic lines on standard output, each opened by a bracketed tag ("[ArcFace] ...").
#pragma once

#include <string_view>

namespace q {

void logLine(std::string_view tag, std::string_view message);
// A whole line as given (already tagged).
void logRaw(std::string_view line);
void logErrLine(std::string_view line);

}  // namespace q
