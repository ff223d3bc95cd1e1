/*
 * Gives speech models and WAV files a pure ASCII path by linking or copying them into a per-user
 * cache folder; a path that is ASCII already comes back unchanged. The folder is searched for once
 * and the outcome is shared by later calls. Model files stay in the cache and are reused while
 * size and modification time match the source, whereas a WAV gets a fresh name each time and a
 * cleanup that the caller must run when finished with it.
 */
#include "speech/ascii_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/files.h"
#include "core/random.h"
#include "speech/copy_file.h"
#include "speech/parsers.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoCacheDir =
    "未找到可写的 ASCII 临时目录（TMPDIR 含中文且 /var/tmp、/tmp 不可用），请将模型文件移动到纯英文路径下";

struct CacheState {
  std::mutex mu;
  // Holds a failed search too, so getAsciiCacheDir repeats the same error without searching again
  // until the bases are replaced.
  std::optional<Result<std::string>> found;
  std::optional<std::vector<std::string>> bases;
};

CacheState& cacheState() {
  static CacheState s;
  return s;
}

std::vector<std::string> defaultBases() {
  std::vector<std::string> out;
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  // An empty entry stands for a failed lookup; searchCacheDir skips it and goes on to /var/tmp.
  out.push_back(ec ? std::string() : t.string());
  out.push_back("/var/tmp");
  out.push_back("/tmp");
  return out;
}

// Tries a real file instead of reading mode bits, so a read-only or full volume is noticed as
// well.
bool writable(const std::string& base) {
  std::string tmpl = (fs::path(base) / ".quimbrel-write-test-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(tmpl.c_str());
  return true;
}

// Our own real folder that nobody else may write to.
bool trustedFolder(const std::string& dir) {
  struct stat st {};
  // lstat keeps a link at this name from passing as a folder. Mode 0755 & 022 is 0 and passes;
  // 0775 & 022 is 020 and fails.
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
}

Result<std::string> searchCacheDir(const std::vector<std::string>& bases) {
  // The user id in the name gives users who share /tmp separate folders.
  const std::string name = "quimbrel-asr-cache-" + std::to_string(::geteuid());
  for (const auto& base : bases) {
    if (base.empty() || !isPureAscii(base)) continue;
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (!writable(base)) continue;
    const std::string dir = (fs::path(base) / name).string();
    // EEXIST is accepted because an earlier run may have made the folder; trustedFolder then
    // decides whether it can be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) continue;
    if (!trustedFolder(dir)) continue;
    return dir;
  }
  return Error(kNoCacheDir);
}

std::string uniqueSuffix() {
  return std::to_string(::getpid()) + "-" +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "-" + randomHex(4);
}

Status linkOrCopy(const std::string& source, const std::string& target, const std::string& copyPrefix,
                  bool carryTime) {
  // A hard link shares the source's inode, so it costs no copying and its size and time match at
  // once. It fails if the target exists, and the rename below then replaces that name.
  if (::link(source.c_str(), target.c_str()) == 0) return Status::OK();
  // Another volume or no links: copy under a temporary name, so a half copy never carries the
  // cached name.
  const std::string tmp = target + ".part-" + uniqueSuffix();
  // copyFile can leave a partly written file behind when it fails, so the temporary name is
  // removed here.
  if (Status s = copyFile(source, tmp); !s.ok()) {
    ::unlink(tmp.c_str());
    return Status(Error::wrap(copyPrefix, s.error()));
  }
  // Without the source's time, a copy would differ in fingerprint and ensureCachedFile would copy
  // it anew on every call.
  if (carryTime) {
    struct stat st {};
    if (::stat(source.c_str(), &st) == 0) {
      const struct timespec times[2] = {st.st_mtim, st.st_mtim};
      ::utimensat(AT_FDCWD, tmp.c_str(), times, 0);
    }
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int e = errno;
    ::unlink(tmp.c_str());
    return Status(Error(copyPrefix + "rename " + target + ": " + errnoText(e)));
  }
  return Status::OK();
}

bool isFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// Held by prepareAsciiModel for its whole run and not recursive, so a thread that already holds it
// must not call that function.
std::mutex& speechModelCopyMutex() {
  static std::mutex mu;
  return mu;
}

Result<std::string> getAsciiCacheDir() {
  CacheState& s = cacheState();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.found) s.found.emplace(searchCacheDir(s.bases ? *s.bases : defaultBases()));
  return *s.found;
}

void setAsciiCacheBasesForTesting(std::optional<std::vector<std::string>> bases) {
  CacheState& s = cacheState();
  std::lock_guard<std::mutex> lk(s.mu);
  s.bases = std::move(bases);
  s.found.reset();
}

Result<FileFingerprint> fileFingerprint(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Error("stat " + path + ": " + errnoText(errno));
  // Seconds and nanoseconds join in one number: 5 s and 7 ns become 5000000007.
  return FileFingerprint{static_cast<std::uint64_t>(st.st_size),
                         static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

Result<std::string> ensureCachedFile(const std::string& source, const std::string& subDir, const std::string& name) {
  auto src = fileFingerprint(source);
  if (!src.ok()) return Error::wrap("读取源文件信息失败: ", src.error());
  const std::string target = (fs::path(subDir) / name).string();
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) {
    auto have = fileFingerprint(target);
    // st comes from lstat, so a symbolic link at the cached name is replaced even if what it
    // points to matches. A changed size or time also drops the old entry.
    if (S_ISREG(st.st_mode) && have.ok() && *have == *src) return target;
    ::unlink(target.c_str());
  }
  if (Status s = linkOrCopy(source, target, "拷贝文件到缓存失败: ", true); !s.ok()) return s.error();
  return target;
}

// Caches tokens.txt for every model type, then the .onnx files of the two types known here;
// another type succeeds with the tokens alone. The cleanup does nothing, as the files are kept for
// reuse.
Result<PreparedPath> prepareAsciiModel(const std::string& modelDir, const std::string& modelType) {
  auto noop = [] {};
  if (isPureAscii(modelDir)) return PreparedPath{modelDir, noop};
  std::lock_guard<std::mutex> lk(speechModelCopyMutex());
  auto cache = getAsciiCacheDir();
  if (!cache.ok()) return cache.error();
  // The same modelDir text leads to the same folder, which is how a later call finds the earlier
  // files.
  const std::string sub = (fs::path(*cache) / ("model-" + fnvHash(modelDir))).string();
  if (Status s = makeDirs(sub, 0755); !s.ok()) return Error::wrap("创建模型缓存目录失败: ", s.error());
  const fs::path dir(modelDir);
  auto cacheOne = [&](const std::string& file) -> Status {
    auto r = ensureCachedFile((dir / file).string(), sub, file);
    if (!r.ok()) return Status(r.error());
    return Status::OK();
  };
  if (Status s = cacheOne("tokens.txt"); !s.ok()) return s.error();
  if (modelType == "zipformer") {
    for (const char* f : {"encoder.onnx", "decoder.onnx", "joiner.onnx"}) {
      if (!isFile(dir / f)) return Error(std::string(f) + " 缺失");
      if (Status s = cacheOne(f); !s.ok()) return s.error();
    }
  } else if (modelType == "paraformer") {
    // The int8 model wins when both are present; model.onnx is only the fallback.
    const char* f = isFile(dir / "model.int8.onnx") ? "model.int8.onnx" : isFile(dir / "model.onnx") ? "model.onnx" : nullptr;
    if (f == nullptr) return Error("paraformer 模型 .onnx 文件缺失");
    if (Status s = cacheOne(f); !s.ok()) return s.error();
  }
  return PreparedPath{sub, noop};
}

Result<PreparedPath> prepareAsciiWav(const std::string& wavPath) {
  if (isPureAscii(wavPath)) return PreparedPath{wavPath, [] {}};
  auto cache = getAsciiCacheDir();
  if (!cache.ok()) return cache.error();
  const std::string copy =
      (fs::path(*cache) / ("wav-" + std::to_string(::getpid()) +
                           std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + ".wav"))
          .string();
  // The time is not carried over, because this name is never compared with its source again.
  if (Status s = linkOrCopy(wavPath, copy, "拷贝 WAV 到缓存失败: ", false); !s.ok()) return s.error();
  // Removes only the name in the cache; if it was a hard link, the user's WAV keeps its own name
  // and content.
  return PreparedPath{copy, [copy] { ::unlink(copy.c_str()); }};
}

Status copyBytes(int in, int out, const std::string& source, const std::string& target) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status(Error("read " + source + ": " + errnoText(errno)));
    if (n == 0) return Status::OK();
    const char* p = buf;
    std::size_t left = static_cast<std::size_t>(n);
    // write may take fewer bytes than asked: after 4096 of 65536, p moves on by 4096 and 61440 are
    // still left.
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Status(Error("write " + target + ": " + errnoText(errno)));
      p += w;
      left -= static_cast<std::size_t>(w);
    }
  }
}

Status copyFile(const std::string& source, const std::string& target) {
  // O_NONBLOCK: a FIFO at either name is refused (or found not regular), never waited on.
  int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0) return Status(Error("open " + source + ": " + errnoText(errno)));
  struct stat ss {}, ts {};
  if (::fstat(in, &ss) != 0 || !S_ISREG(ss.st_mode)) {
    ::close(in);
    return Status(Error("不是普通文件: " + source));
  }
  // Compared by device and inode, so another name of the same file is caught too; ftruncate below
  // would otherwise empty the source before it was read.
  if (::stat(target.c_str(), &ts) == 0 && ss.st_dev == ts.st_dev && ss.st_ino == ts.st_ino) {
    ::close(in);
    return Status(Error("源文件与目标文件相同: " + target));
  }
  int out = ::open(target.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  if (out < 0) {
    const int e = errno;
    ::close(in);
    return Status(Error(e == ENXIO ? "不是普通文件: " + target : "open " + target + ": " + errnoText(e)));
  }
  // Emptied only once it is known to be a regular file: a device is never written.
  if (::fstat(out, &ts) != 0 || !S_ISREG(ts.st_mode) || ::ftruncate(out, 0) != 0) {
    ::close(in);
    ::close(out);
    return Status(Error("不是普通文件: " + target));
  }
  Status s = copyBytes(in, out, source, target);
  ::close(in);
  // close can report a write error that came late, so it counts as a failed copy, but an earlier
  // error from copyBytes is kept.
  if (::close(out) != 0 && s.ok()) s = Status(Error("close " + target + ": " + errnoText(errno)));
  return s;
}

}  // namespace q
