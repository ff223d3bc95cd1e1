#include "speech/materials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/files.h"
#include "core/http.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "shell/media_server.h"
#include "shell/paths.h"
#include "speech/audio_folder.h"
#include "speech/copy_file.h"
#include "speech/limits.h"

namespace q {

namespace fs = std::filesystem;

namespace {

struct CacheMessages {
  const char* create;
  const char* write;
};

bool present(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && st.st_size > 0;
}

bool httpURL(const std::string& url) {
  auto starts = [&](const char* p) {
    const std::size_t n = std::char_traits<char>::length(p);
    if (url.size() <= n) return false;
    for (std::size_t i = 0; i < n; ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    return true;
  };
  return starts("http://") || starts("https://");
}

// Fetches the material into `target` unless it is there already. Answers "" or the message.
std::string ensureCached(const std::string& url, const fs::path& target, const CacheMessages& msg, bool& cached) {
  // One download per cache file: a second caller waits and then finds the file in place.
  std::lock_guard<std::mutex> lk(pathLock(target));
  if (present(target)) {
    cached = true;
    return "";
  }
  if (url.empty()) return "OSS URL 为空，无法下载";
  if (!httpURL(url)) return "下载失败: 只支持 http(s) 地址";
  const fs::path part = target.string() + ".part";
  HttpRequest req;
  req.url = url;
  req.timeout = speechLimits().materialDownload;
  req.maxBodyBytes = speechLimits().materialMaxBytes;
  req.maxRedirects = 5;
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::string(msg.create) + "open " + part.string() + ": " + errnoText(errno);
  bool writeFailed = false;
  std::string writeErr;
  int status = 0;
  req.onHeaders = [&](int s, const HttpHeaders&) { status = s; };
  req.onBody = [&](std::string_view chunk) {
    // Only a successful answer is written (an error page is no material).
    if (status < 200 || status > 299) return true;
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeFailed = true;
        writeErr = "write " + part.string() + ": " + errnoText(errno);
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  };
  auto resp = httpSend(req);
  const int closeRc = ::close(fd);
  auto drop = [&] { ::unlink(part.c_str()); };
  if (writeFailed) {
    drop();
    return std::string(msg.write) + writeErr;
  }
  if (!resp.ok()) {
    drop();
    return "下载失败: " + resp.error().message();
  }
  if (resp->status < 200 || resp->status > 299) {
    drop();
    return "下载失败: HTTP " + std::to_string(resp->status);
  }
  if (closeRc != 0) {
    drop();
    return std::string(msg.write) + "close " + part.string() + ": " + errnoText(errno);
  }
  if (::rename(part.c_str(), target.c_str()) != 0) {
    const int e = errno;
    drop();
    return std::string(msg.write) + "rename " + target.string() + ": " + errnoText(e);
  }
  return "";
}

fs::path cacheDir() { return fs::path(appDir()) / "voice-materials"; }

bool hasSeparator(const std::string& s) { return s.find('/') != std::string::npos || s.find('\\') != std::string::npos; }

}  // namespace

std::string normaliseMaterialExt(const std::string& ext) {
  std::string e = trimCopy(ext);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!e.empty() && e[0] == '.') e.erase(0, 1);
  if (e.empty()) e = "mp3";
  return e;
}

std::string EnsureVoiceMaterialLocal(const std::string& url, std::int64_t materialId, const std::string& ext) {
  OpResult r(json{{"url", ""}, {"local_path", ""}, {"cached", false}});
  if (materialId <= 0) return r.fail("素材 ID 无效");
  const std::string e = normaliseMaterialExt(ext);
  if (hasSeparator(e) || e == "." || e == "..") return r.fail("无效的文件名");
  (void)makeDirs(cacheDir(), 0755);
  const fs::path target = cacheDir() / (std::to_string(materialId) + "." + e);
  bool cached = false;
  if (std::string err = ensureCached(url, target, {"创建本地文件失败: ", "写入本地文件失败: "}, cached); !err.empty()) {
    return r.fail(err);
  }
  r.set("cached", cached);
  r.set("url", GetOriginalVideoURL(target.string()));
  r.set("local_path", target.string());
  return r.succeed();
}

std::string EnsureBgmInProject(const std::string& projectDir, const std::string& url, std::int64_t materialId,
                               const std::string& ext, const std::string& clipId) {
  OpResult r(json{{"audio", ""}, {"url", ""}, {"cached", false}});
  if (projectDir.empty()) return r.fail("项目目录不能为空");
  if (clipId.empty()) return r.fail("clip_id 不能为空");
  if (materialId < 1) return r.fail("素材 ID 无效");
  const std::string e = normaliseMaterialExt(ext);
  if (hasSeparator(clipId) || hasSeparator(e) || clipId.find('\0') != std::string::npos) {
    return r.fail("无效的文件名");
  }
  const std::string name = "bgm_" + clipId + "." + e;
  auto dir = audioPathOf(projectDir);
  if (!dir.ok()) return r.fail(dir.error().message());
  auto target = audioPathOf(projectDir, name);
  if (!target.ok()) return r.fail(target.error().message());
  auto tmp = audioPathOf(projectDir, "_tmp_bgm_" + uniqueTag() + "." + e);
  if (!tmp.ok()) return r.fail(tmp.error().message());
  (void)makeDirs(cacheDir(), 0755);
  const fs::path cacheFile = cacheDir() / (std::to_string(materialId) + "." + e);
  bool cached = false;
  if (std::string err = ensureCached(url, cacheFile, {"创建缓存文件失败: ", "写入缓存文件失败: "}, cached); !err.empty()) {
    return r.fail(err);
  }
  r.set("cached", cached);
  if (Status s = makeDirs(*dir, 0755); !s.ok()) return r.fail("创建项目音频目录失败: " + s.error().message());
  {
    std::lock_guard<std::mutex> lk(pathLock(*target));
    if (::access(cacheFile.c_str(), R_OK) != 0) return r.fail("打开缓存文件失败: open " + cacheFile.string() + ": " + errnoText(errno));
    if (Status s = copyFile(cacheFile.string(), tmp->string()); !s.ok()) {
      ::unlink(tmp->c_str());
      return r.fail("复制文件失败: " + s.error().message());
    }
    if (::rename(tmp->c_str(), target->c_str()) != 0) {
      const int err = errno;
      ::unlink(tmp->c_str());
      return r.fail("创建目标文件失败: rename " + target->string() + ": " + errnoText(err));
    }
  }
  r.set("audio", name);
  r.set("url", GetOriginalVideoURL(target->string()));
  return r.succeed();
}

}  // namespace q
