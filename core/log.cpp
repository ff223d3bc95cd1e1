#include "core/log.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace q {

namespace {
std::mutex& logMu() {
  static std::mutex m;
  return m;
}
}  // namespace

void logLine(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 4);
  line += '[';
  line += tag;
  line += "] ";
  line += message;
  logRaw(line);
}

void logRaw(std::string_view line) {
  std::lock_guard<std::mutex> lk(logMu());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void logErrLine(std::string_view line) {
  std::lock_guard<std::mutex> lk(logMu());
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

}  // namespace q
