/*
 * Formats a time point as local time for display and for file names, both through one helper that
 * feeds the same six numbers to either format.
 */
#include "core/time_text.h"

#include <cstdio>
#include <ctime>

namespace q {

namespace {

// Not strftime: its output follows the locale GTK sets.
std::string formatLocal(std::chrono::system_clock::time_point t, const char* form) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  // tm_year counts from 1900 and tm_mon from 0, so March 2024 arrives as 124 and 2.
  std::snprintf(buf, sizeof buf, form, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

}  // namespace

std::string localTimeText(std::chrono::system_clock::time_point t) {
  return formatLocal(t, "%04d-%02d-%02d %02d:%02d:%02d");
}

std::string localTimeStamp(std::chrono::system_clock::time_point t) {
  return formatLocal(t, "%04d%02d%02d-%02d%02d%02d");
}

}  // namespace q
