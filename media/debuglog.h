// "timestamp_debug.log" beside the program: one time-stamped line per call, appended under one
// process-wide lock so lines of concurrent workers never interleave. Never reports a failure.
#pragma once

#include <string_view>

namespace q {

// printf rules, always with the C locale's number forms (GTK may have set another).
void tsDebugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The already formatted text.
void tsDebugLogText(std::string_view text);

}  // namespace q
