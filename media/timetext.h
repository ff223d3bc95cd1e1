// The one time notation that scene records, analysis results and logs share, and its reader.
// Other readers of time texts elsewhere in the program stay separate functions on purpose: each
// keeps its own rules.
#pragma once

#include <string>
#include <string_view>

namespace q {

// "%02d:%02d:%06.3f" of hours, minutes and seconds (3725.5 gives 01:02:05.500). The seconds
// field is rounded by the print, never carried into the minutes (59.9996 gives 00:00:60.000).
std::string formatSeconds(double seconds);

// "m:s" or "h:m:s" with decimal fields (a field that does not parse counts as 0); any other
// number of fields gives 0.
double parseTimeToSeconds(std::string_view text);

}  // namespace q
