/*
 * Measures how long an audio file lasts, in seconds. getWavDuration tries the header first, which
 * needs no other process, and turns to ffprobe when that fails or gives no positive length. The
 * header path reports errors, while the ffprobe path folds them into 0, so a 0 there means
 * unknown.
 */
#include "speech/wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/files.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/tools.h"
#include "speech/parsers.h"

namespace q {

Result<double> parseWavDuration(const std::string& path) {
  // O_NONBLOCK: a FIFO never waits; only a regular file is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error("open " + path + ": " + errnoText(errno));
  if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("不是普通文件: " + path);
  }
  char head[44];
  std::size_t got = 0;
  // read may return fewer bytes than asked for or be interrupted, hence the loop. A file under 44
  // bytes ends it early, and got passes on the true count.
  while (got < sizeof head) {
    ssize_t n = ::read(fd, head + got, sizeof head - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Error("read " + path + ": " + errnoText(e));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  ::close(fd);
  if (rc != 0) return Error("stat " + path + ": " + errnoText(errno));
  return wavDurationFromHeader(std::string_view(head, got), static_cast<std::uint64_t>(st.st_size));
}

double getMediaDurationWithFFprobe(const std::string& path) {
  ProcessOptions o;
  o.argv = {findFFprobe(), "-v", "quiet", "-show_entries", "format=duration", "-of",
            "default=noprint_wrappers=1:nokey=1", path};
  o.captureStderr = false;
  o.timeout = std::chrono::minutes(1);
  auto r = runProcess(o);
  if (!r.ok()) return 0;
  return parseDouble(trimAscii(r.out)).value_or(0);
}

double getWavDuration(const std::string& path) {
  auto d = parseWavDuration(path);
  if (d.ok() && *d > 0) return *d;
  return getMediaDurationWithFFprobe(path);
}

}  // namespace q
