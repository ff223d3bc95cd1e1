#include "library/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/http.h"
#include "core/numbers.h"
#include "core/sha256.h"
#include "core/sync.h"
#include "library/settings.h"

namespace q {

namespace {

namespace fs = std::filesystem;

bool startsWithNoCase(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && lowerAscii(s.substr(0, prefix.size())) == prefix;
}

// Host of an http URL, lower-cased, without user info or port.
std::string hostOf(const std::string& url) {
  auto start = url.find("://");
  if (start == std::string::npos) return "";
  std::string rest = url.substr(start + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest[0] == '[') return lowerAscii(rest.substr(0, rest.find(']') + 1));
  return lowerAscii(rest.substr(0, rest.find(':')));
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes and hashes on a thread of its own, in batches, so that neither slows the transfer
// down; the written part is handed to write-back as it grows, so the closing fsync is short.
class PartWriter {
 public:
  explicit PartWriter(int fd) : fd_(fd), queue_(8), thread_([this] { run(); }) {}
  ~PartWriter() { stop(); }
  // False once a write has failed.
  bool add(std::string_view bytes) {
    batch_.append(bytes);
    if (batch_.size() >= kBatch) flush();
    return !failed_.load();
  }
  // Waits until everything is written; the digest, or the first write failure.
  Result<std::string> finish() {
    flush();
    stop();
    if (failed_) return Error("write: " + errnoText(writeErr_));
    return digest_.hexDigest();
  }
  // Ends the thread; the descriptor may be closed after this.
  void stop() {
    queue_.close();
    if (thread_.joinable()) thread_.join();
  }

 private:
  static constexpr std::size_t kBatch = 1 << 20;
  void flush() {
    if (batch_.empty()) return;
    queue_.put(std::move(batch_));
    batch_ = std::string();
    batch_.reserve(kBatch + 65536);
  }
  void run() {
    std::int64_t written = 0, flushedTo = 0;
    while (auto piece = queue_.get()) {
      if (failed_) continue;
      if (!writeAll(fd_, *piece)) {
        writeErr_ = errno;
        failed_ = true;
        continue;
      }
      digest_.update(*piece);
      written += static_cast<std::int64_t>(piece->size());
      if (written - flushedTo >= (4 << 20)) {
        ::sync_file_range(fd_, flushedTo, written - flushedTo, SYNC_FILE_RANGE_WRITE);
        flushedTo = written;
      }
    }
  }
  int fd_;
  Sha256 digest_;
  std::string batch_;
  std::atomic<bool> failed_{false};
  int writeErr_ = 0;
  BoundedQueue<std::string> queue_;
  std::thread thread_;
};

// A text type: what a server sends in place of a file when it answers with an error page or an
// error object (text/*, JSON, HTML).
bool isTextType(const std::string& contentType) {
  std::string t = lowerAscii(contentType.substr(0, contentType.find(';')));
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.pop_back();
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.erase(0, 1);
  if (t.rfind("text/", 0) == 0) return true;
  if (t == "application/json" || t == "application/xhtml+xml") return true;
  const auto plus = t.rfind('+');
  return plus != std::string::npos && t.compare(plus, std::string::npos, "+json") == 0;
}

constexpr std::size_t kTextHeadBytes = 120;

// The first words of a text answer: white space runs as one space, at most kTextHeadBytes bytes
// and never half a character.
std::string firstWords(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    if (space) {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (static_cast<unsigned char>(c) >= 0x20) {
      out += c;
    }
    if (out.size() >= kTextHeadBytes) break;
  }
  if (out.size() > kTextHeadBytes) out.resize(kTextHeadBytes);
  // Back to the start of a character, then drop that one if it is cut.
  std::size_t end = out.size();
  std::size_t start = end;
  while (start > 0 && (static_cast<unsigned char>(out[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) {
    const unsigned char lead = static_cast<unsigned char>(out[start - 1]);
    const std::size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (end - (start - 1) < need) out.resize(start - 1);
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

void fsyncDir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

bool isAllowedDownloadUrl(const std::string& url) {
  if (startsWithNoCase(url, "https://")) return !hostOf(url).empty();
  if (startsWithNoCase(url, "http://") && librarySettings().allowLoopbackHttp) {
    const std::string h = hostOf(url);
    return h == "127.0.0.1" || h == "localhost" || h == "[::1]";
  }
  return false;
}

std::string partPathOf(const std::string& target) { return target + ".part"; }

Result<TransferResult> transferFile(const TransferRequest& req) {
  const std::string part = partPathOf(req.target);
  if (req.cancel && req.cancel->done()) return Error("用户取消下载", ErrorKind::Cancelled);
  ::unlink(part.c_str());
  // O_EXCL + O_NOFOLLOW: a name planted in the meantime is never written through.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error("open " + part + ": " + errnoText(errno));

  TransferResult res;
  PartWriter writer(fd);
  std::string head;  // the first bytes, to tell programs apart
  int status = 0;
  bool writeFailed = false, oversized = false;
  // A text answer (an error page or object) is never taken for the file: its first bytes are
  // kept for the message, and nothing of it is written or hashed.
  std::string textType, textHead;

  HttpRequest hr;
  hr.url = req.url;
  hr.ctx = req.cancel;
  hr.timeout = librarySettings().transferLimit;
  hr.allowUrl = isAllowedDownloadUrl;
  hr.receiveBufferBytes = 100 * 1024;  // what the curl tool reads with
  hr.onHeaders = [&](int st, const HttpHeaders& headers) {
    status = st;
    bool encoded = false;
    for (const auto& [k, v] : headers) {
      if (lowerAscii(k) == "content-encoding" && lowerAscii(v) != "identity") encoded = true;
      if (lowerAscii(k) == "content-type" && isTextType(v)) textType = v;
      if (lowerAscii(k) == "content-length") {
        long long n = -1;
        try {
          n = std::stoll(v);
        } catch (...) {
        }
        res.declared = n >= 0 ? n : -1;
      }
    }
    if (encoded) res.declared = -1;  // the length of the coded body, not of the file
  };
  hr.onBody = [&](std::string_view chunk) {
    if (status != 200) return false;
    if (req.cancel && req.cancel->done()) return false;
    if (!textType.empty()) {
      textHead.append(chunk.substr(0, 4 * kTextHeadBytes - std::min(textHead.size(), 4 * kTextHeadBytes)));
      return textHead.size() < 4 * kTextHeadBytes;
    }
    const std::int64_t limit = req.exactSize > 0 ? req.exactSize : res.declared;
    if (limit >= 0 && res.bytes + static_cast<std::int64_t>(chunk.size()) > limit) {
      oversized = true;
      res.bytes += static_cast<std::int64_t>(chunk.size());
      return false;
    }
    if (!writer.add(chunk)) {
      writeFailed = true;
      return false;
    }
    if (head.size() < 4) head.append(chunk.substr(0, 4 - head.size()));
    res.bytes += static_cast<std::int64_t>(chunk.size());
    if (req.onProgress) req.onProgress(res.bytes, res.declared);
    return true;
  };

  auto sent = httpSend(hr);
  // Nothing resumes from a partial file: every failure removes it.
  bool fdOpen = true;
  auto fail = [&](Error e) -> Result<TransferResult> {
    writer.stop();
    if (fdOpen) ::close(fd);
    ::unlink(part.c_str());
    return e;
  };
  if (req.cancel && req.cancel->done()) return fail(Error("用户取消下载", ErrorKind::Cancelled));
  if (status != 0 && status != 200) return fail(Error("HTTP " + std::to_string(status)).setHttpStatus(status));
  if (!textType.empty()) {
    const std::string words = firstWords(textHead);
    return fail(Error("下载内容不是文件（" + textType + "）" + (words.empty() ? "" : "：" + words)));
  }
  if (writeFailed) return fail(writer.finish().error());
  const std::int64_t want = req.exactSize > 0 ? req.exactSize : res.declared;
  if (oversized) {
    return fail(Error("文件大小不符：expected=" + std::to_string(want) + ", actual>" + std::to_string(want)));
  }
  if (!sent.ok()) return fail(sent.error());
  if (sent->status != 200) return fail(Error("HTTP " + std::to_string(sent->status)).setHttpStatus(sent->status));
  if (want >= 0 && res.bytes != want) {
    return fail(Error("文件大小不符：expected=" + std::to_string(want) + ", actual=" + std::to_string(res.bytes)));
  }
  auto written = writer.finish();
  if (!written.ok()) return fail(Error(part + ": " + written.error().message()));
  if (::fsync(fd) != 0) return fail(Error("fsync " + part + ": " + errnoText(errno)));
  const bool program = head.rfind("\x7f" "ELF", 0) == 0 || head.rfind("#!", 0) == 0;
  if (::fchmod(fd, program ? 0755 : 0644) != 0) return fail(Error("chmod " + part + ": " + errnoText(errno)));
  fdOpen = false;
  if (::close(fd) != 0) return fail(Error("close " + part + ": " + errnoText(errno)));
  const std::string& actual = *written;
  if (lowerAscii(req.sha256) != actual) {
    return fail(Error("SHA256 校验失败：expected=" + req.sha256 + ", actual=" + actual));
  }
  if (::rename(part.c_str(), req.target.c_str()) != 0) {
    return fail(Error("rename " + part + " " + req.target + ": " + errnoText(errno)));
  }
  fsyncDir(fs::path(req.target).parent_path());
  return res;
}

}  // namespace q
