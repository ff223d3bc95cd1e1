// Local time as text, the one form stored records and events use.
#pragma once

#include <chrono>
#include <string>

namespace q {

// "YYYY-MM-DD hh:mm:ss" in local time.
std::string localTimeText(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());
// "YYYYMMDD-hhmmss" in local time, for file names.
std::string localTimeStamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace q
