#include "core/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>

namespace q {

namespace {
std::mutex& logMu() {
  static std::mutex m;
  return m;
}

// The line and its end go out in one write(2), so no other writer of the stream, in this
// process or another, can land inside it.
void writeLine(std::FILE* stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line += '\n';
  std::lock_guard<std::mutex> lk(logMu());
  std::fflush(stream);  // what others put through stdio comes first
  const int fd = ::fileno(stream);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}
}  // namespace

void logLine(std::string_view tag, std::string_view message) {
  std::string line;
  line.reserve(tag.size() + message.size() + 3);
  line += '[';
  line += tag;
  line += "] ";
  line += message;
  writeLine(stdout, line);
}

void logRaw(std::string_view line) { writeLine(stdout, line); }

void logErrLine(std::string_view line) { writeLine(stderr, line); }

}  // namespace q
