#include "media/debuglog.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/beneath.h"
#include "core/files.h"
#include "shell/config.h"

namespace q {

namespace {

std::mutex& logMu() {
  static std::mutex m;
  return m;
}

std::string vformatC(const char* format, va_list ap) {
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  locale_t prev = cLocale != static_cast<locale_t>(0) ? uselocale(cLocale) : static_cast<locale_t>(0);
  va_list copy;
  va_copy(copy, ap);
  const int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string out;
  if (n > 0) {
    std::vector<char> buf(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, ap);
    out.assign(buf.data(), static_cast<std::size_t>(n));
  }
  if (prev != static_cast<locale_t>(0)) uselocale(prev);
  return out;
}

std::string timeStamp() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  const std::time_t secs = tv.tv_sec;
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(tv.tv_usec / 1000));
  return buf;
}

}  // namespace

void tsDebugLogText(std::string_view text) {
  const std::string dir = appDirStatic();
  if (dir.empty() || dir == ".") return;  // the program's folder is unknown
  std::string line = timeStamp();
  line += ' ';
  line += text;
  line += '\n';
  std::lock_guard<std::mutex> lk(logMu());
  // Opened the one way, through the program folder: a link, FIFO or device at the name, or a file
  // with a second name elsewhere, is never written to (nor waited on, with the lock held).
  auto place = pathBeneath(std::filesystem::path(dir), "timestamp_debug.log");
  if (!place.ok()) return;
  auto file = openToWrite(*place, 0644, false);
  if (!file.ok()) return;
  const int fd = file->fd.get();
  if (const int fl = ::fcntl(fd, F_GETFL); fl < 0 || ::fcntl(fd, F_SETFL, fl | O_APPEND) != 0) return;
  (void)!::write(fd, line.data(), line.size());
}

void tsDebugLog(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string text = vformatC(format, ap);
  va_end(ap);
  tsDebugLogText(text);
}

}  // namespace q
