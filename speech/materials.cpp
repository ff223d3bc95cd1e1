#include "speech/materials.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "media/limits.h"
#include "media/probe.h"
#include "media/run.h"
#include "media/tools.h"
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

// How much of a refused answer its message quotes.
constexpr std::size_t kQuotedBytes = 200;

// What stands at the name itself, never followed.
bool statAt(const BeneathPath& p, struct stat& st) {
  return p.parentFd() >= 0 && ::fstatat(p.parentFd(), p.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool present(const BeneathPath& p) {
  struct stat st {};
  return statAt(p, st) && S_ISREG(st.st_mode) && st.st_size > 0;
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

// An answer of this type is a message (an error page, a JSON error), never a sound.
bool isMessageType(const std::string& contentType) {
  std::string t = lowerAscii(trimAscii(contentType.substr(0, contentType.find(';'))));
  if (t.rfind("text/", 0) == 0) return true;
  if (t == "application/json" || t == "application/xhtml+xml" || t == "application/javascript") return true;
  return t.size() > 5 && t.compare(t.size() - 5, 5, "+json") == 0;
}

// The first words of a refused answer, on one line, cut at a character.
std::string firstWords(std::string head) {
  if (head.size() > kQuotedBytes) {
    std::size_t cut = kQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
    head.resize(cut);
  }
  std::string t = toValidUtf8(head);
  for (auto& c : t)
    if (c == '\r' || c == '\n' || c == '\t') c = ' ';
  return trimCopy(t);
}

// The one check of a voice or music material, fresh from a download or found in the cache: a
// file that ffprobe finds an audio stream in. Answers "" or why not.
std::string audioMaterialProblem(const BeneathPath& file) {
  const auto input = ffmpegInputPath(file);
  if (!input.ok()) return input.error().message();
  auto r = runTool({findFFprobe(), "-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_type", "-of",
                    "json", input->arg},
                   mediaLimits().probeLimit);
  if (!r.ok()) {
    // ffprobe names the file it was given: the file is known to the caller.
    std::string why = r.err.empty() ? r.describe() : r.err;
    for (const std::string named = input->arg + ": "; why.find(named) != std::string::npos;)
      why.erase(why.find(named), named.size());
    return shownText("ffprobe 无法读取: " + toolOutputTail(why));
  }
  auto decoded = decodeFFProbeOutput(r.out);
  if (!decoded.ok()) return "ffprobe 输出无法解析: " + decoded.error().message();
  for (const auto& s : decoded->Streams)
    if (s.CodecType == "audio") return "";
  return "未找到音频流";
}

// Cached files already found to be audio, by shown path, while their size, time and inode stay:
// a cache hit need not run ffprobe each time.
struct Checked {
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  ino_t ino = 0;
  bool operator==(const Checked&) const = default;
};
std::mutex& checkedMu() {
  static std::mutex m;
  return m;
}
std::map<std::string, Checked>& checkedFiles() {
  static auto* m = new std::map<std::string, Checked>();
  return *m;
}
std::optional<Checked> stampOf(const BeneathPath& file) {
  struct stat st {};
  if (!statAt(file, st) || !S_ISREG(st.st_mode)) return std::nullopt;
  return Checked{static_cast<std::uint64_t>(st.st_size),
                 static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, st.st_ino};
}
void rememberChecked(const BeneathPath& file) {
  auto stamp = stampOf(file);
  if (!stamp) return;
  std::lock_guard<std::mutex> lk(checkedMu());
  if (checkedFiles().size() >= 4096) checkedFiles().clear();
  checkedFiles()[file.shown().string()] = *stamp;
}
bool cachedIsAudio(const BeneathPath& file) {
  auto stamp = stampOf(file);
  if (!stamp) return false;
  {
    std::lock_guard<std::mutex> lk(checkedMu());
    auto it = checkedFiles().find(file.shown().string());
    if (it != checkedFiles().end() && it->second == *stamp) return true;
  }
  if (std::string why = audioMaterialProblem(file); !why.empty()) {
    logLine("Materials", "cached " + file.shown().string() + " is no audio (" + why + "): fetched again");
    return false;
  }
  rememberChecked(file);
  return true;
}

// Fetches the material `name` into the opened cache folder unless a sound is there already.
// Answers "" or the message.
std::string ensureCached(const std::string& url, const BeneathPath& folder, const std::string& name,
                         const CacheMessages& msg, bool& cached) {
  auto target = folder.below(name);
  if (!target.ok()) return target.error().message();
  // One download per cache file: a second caller waits and then finds the file in place.
  std::lock_guard<std::mutex> lk(pathLock(target->shown()));
  if (present(*target)) {
    if (cachedIsAudio(*target)) {
      cached = true;
      return "";
    }
    (void)target->remove();
  }
  if (url.empty()) return "OSS URL 为空，无法下载";
  if (!httpURL(url)) return "下载失败: 只支持 http(s) 地址";
  const std::string partName = name + ".part";
  auto part = folder.below(partName);
  if (!part.ok()) return std::string(msg.create) + part.error().message();
  if (part->isFolder()) return std::string(msg.create) + "open " + part->shown().string() + ": " + errnoText(EISDIR);
  HttpRequest req;
  req.url = url;
  req.timeout = speechLimits().materialDownload;
  req.maxBodyBytes = speechLimits().materialMaxBytes;
  req.maxRedirects = 5;
  int fd;
  do {
    // O_NONBLOCK: a FIFO at the name is refused (ENXIO), never waited on.
    fd = ::openat(folder.fd(), partName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::string(msg.create) + "open " + part->shown().string() + ": " + errnoText(errno);
  if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::string(msg.create) + "不是普通文件: " + part->shown().string();
  }
  bool writeFailed = false;
  std::string writeErr;
  int status = 0;
  std::string refusedType, head;
  req.onHeaders = [&](int s, const HttpHeaders& headers) {
    status = s;
    refusedType.clear();
    head.clear();
    for (const auto& [k, v] : headers)
      if (lowerAscii(k) == "content-type" && isMessageType(v)) refusedType = trimCopy(v);
  };
  req.onBody = [&](std::string_view chunk) {
    // Only a successful answer is written (an error page is no material).
    if (status < 200 || status > 299) return true;
    if (!refusedType.empty()) {
      // A message, not a sound: its first words are kept for the error, then the rest is left.
      constexpr std::size_t kKeep = kQuotedBytes + 1;  // one more: firstWords cuts at a character
      head.append(chunk.substr(0, kKeep - std::min(head.size(), kKeep)));
      return head.size() < kKeep;
    }
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        writeFailed = true;
        writeErr = "write " + part->shown().string() + ": " + errnoText(errno);
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  };
  auto resp = httpSend(req);
  const int closeRc = ::close(fd);
  auto drop = [&] { (void)part->remove(); };
  if (writeFailed) {
    drop();
    return std::string(msg.write) + writeErr;
  }
  if (!refusedType.empty() && status >= 200 && status <= 299) {
    drop();
    const std::string words = firstWords(head);
    return "下载失败: 返回内容不是音频 (" + refusedType + ")" + (words.empty() ? "" : ": " + words);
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
    return std::string(msg.write) + "close " + part->shown().string() + ": " + errnoText(errno);
  }
  if (std::string why = audioMaterialProblem(*part); !why.empty()) {
    drop();
    return "下载失败: 下载的文件不是有效的音频 (" + why + ")";
  }
  if (::renameat(folder.fd(), partName.c_str(), folder.fd(), name.c_str()) != 0) {
    const int e = errno;
    drop();
    return std::string(msg.write) + "rename " + target->shown().string() + ": " + errnoText(e);
  }
  if (auto kept = folder.below(name); kept.ok()) rememberChecked(*kept);
  return "";
}

bool hasSeparator(const std::string& s) { return s.find('/') != std::string::npos || s.find('\\') != std::string::npos; }

Result<BeneathPath> cacheFolder() { return programFolderPlace("voice-materials", {}, MakeFolders::All); }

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
  auto cache = cacheFolder();
  if (!cache.ok()) return r.fail("创建本地文件失败: " + cache.error().message());
  const std::string name = std::to_string(materialId) + "." + e;
  bool cached = false;
  if (std::string err = ensureCached(url, *cache, name, {"创建本地文件失败: ", "写入本地文件失败: "}, cached);
      !err.empty()) {
    return r.fail(err);
  }
  const std::string shown = (cache->shown() / name).string();
  r.set("cached", cached);
  r.set("url", GetOriginalVideoURL(shown));
  r.set("local_path", shown);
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
  // The project's place is checked before anything is fetched.
  if (auto target = audioPathOf(projectDir, name); !target.ok()) return r.fail(target.error().message());
  auto cache = cacheFolder();
  if (!cache.ok()) return r.fail("创建缓存文件失败: " + cache.error().message());
  const std::string cacheName = std::to_string(materialId) + "." + e;
  bool cached = false;
  if (std::string err = ensureCached(url, *cache, cacheName, {"创建缓存文件失败: ", "写入缓存文件失败: "}, cached);
      !err.empty()) {
    return r.fail(err);
  }
  r.set("cached", cached);
  auto dir = audioPathOf(projectDir, "", MakeFolders::All);
  if (!dir.ok()) return r.fail("创建项目音频目录失败: " + dir.error().message());
  auto target = dir->below(name);
  if (!target.ok()) return r.fail(target.error().message());
  auto cacheFile = cache->below(cacheName);
  if (!cacheFile.ok()) return r.fail("打开缓存文件失败: " + cacheFile.error().message());
  {
    std::lock_guard<std::mutex> lk(pathLock(target->shown()));
    // The cached file read on its own descriptor (a regular file within the materials' bound),
    // copied into a file made under a name nobody can guess, which then takes the target's name.
    auto in = openToRead(*cacheFile, speechLimits().materialMaxBytes);
    if (!in.ok()) return r.fail("打开缓存文件失败: " + in.error().message());
    if (Status s = replaceableFile(*target); !s.ok()) return r.fail("创建目标文件失败: " + s.error().message());
    auto copy = NewFile::make(*dir, name);
    if (!copy.ok()) return r.fail("创建目标文件失败: " + copy.error().message());
    if (Status s = copyBytes(in->fd.get(), copy->fd(), cacheFile->shown().string(), copy->shown().string()); !s.ok()) {
      return r.fail("复制文件失败: " + s.error().message());
    }
    if (Status s = copy->commit(name); !s.ok()) return r.fail("创建目标文件失败: " + s.error().message());
  }
  r.set("audio", name);
  r.set("url", GetOriginalVideoURL(target->shown().string()));
  return r.succeed();
}

}  // namespace q
