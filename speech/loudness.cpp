#include "speech/loudness.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "speech/ascii_cache.h"
#include "speech/audio_folder.h"
#include "speech/parsers.h"

namespace q {

namespace fs = std::filesystem;

namespace {

bool levelledFormat(const std::string& name) {
  const std::string e = lowerExtension(fs::path(name).filename().string());
  return e == ".mp3" || e == ".wav";
}

// "<stem>.norm<ext>", the extension as it was spelled.
std::string levellingCopyOf(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  return name.substr(0, dot) + ".norm" + name.substr(dot);
}

// `fd` is what stands at `name` in the folder `dir` now (a removed or replaced name is not).
bool isAt(int fd, int dir, const std::string& name) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::fstatat(dir, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

int flockRetrying(int fd, int how) {
  int rc;
  while ((rc = ::flock(fd, how)) != 0 && errno == EINTR) {
  }
  return rc;
}

// The gain, or none when the file could not be measured (not a regular file among them: opened
// the one way, a FIFO or device at the name answers at once).
std::optional<double> measureGain(const BeneathPath& file) {
  if (!levelledFormat(file.name())) return 0.0;
  const auto input = ffmpegInputPath(file);
  if (!input) return std::nullopt;
  auto r = runFFmpeg({"-i", input->arg, "-af", "volumedetect", "-f", "null", "-"}, std::chrono::minutes(10));
  if (!r.ok()) return std::nullopt;
  auto levels = parseVolumeDetect(r.err + r.out);
  if (!levels) return std::nullopt;
  return gainFromLevels(*levels);
}

// Writes the levelled file into the held copy, through the copy's own descriptor, and renames it
// over the file within the folder.
bool applyGain(const LevellingHold& held, double gain) {
  const bool mp3 = lowerExtension(held.name()) == ".mp3";
  if (!held.file()) return false;
  const auto input = ffmpegInputPath(*held.file());
  if (!input) return false;
  std::vector<std::string> args = {"-y", "-i", input->arg, "-vn", "-af", "volume=" + formatFixed(gain, 2) + "dB",
                                   "-ar", "44100", "-ac", "2"};
  // The copy's descriptor path has no extension to tell the format by.
  if (mp3) {
    args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k", "-f", "mp3"});
  } else {
    args.insert(args.end(), {"-c:a", "pcm_s16le", "-f", "wav"});
  }
  args.push_back(ffmpegFilePath(held.copyPath()));
  auto r = runFFmpeg(args, std::chrono::minutes(10));
  struct stat st {};
  const int dir = held.folder().fd();
  return r.ok() && ::stat(held.copyPath().c_str(), &st) == 0 && st.st_size > 0 && held.copyInPlace() &&
         ::renameat(dir, held.copyName().c_str(), dir, held.name().c_str()) == 0;
}

// What the record holds: file name -> {"size": unsigned, "mtimeNs": integer}.
bool isRecordText(std::string_view text) {
  const auto j = parseJson(text);
  if (!j || !j->is_object()) return false;
  for (const auto& e : *j) {
    if (!e.is_object()) return false;
    const auto size = e.find("size"), mtime = e.find("mtimeNs");
    if (size == e.end() || !size->is_number_unsigned() || mtime == e.end() || !mtime->is_number_integer()) return false;
  }
  return true;
}

// The folder's record; the caller holds its StoreLock. A damaged one is set aside and begins
// empty; one that cannot be read is an error, and stays.
Result<json> readRecord(const BeneathPath& record) {
  auto read = readStore(record, isRecordText);
  if (!read.ok()) return Error(shownText("读取响度记录失败: " + read.error().message()));
  if (!read->text) return json::object();
  return *parseJson(*read->text);
}

// The held file's size and time, read on the file itself (no link followed, nothing waited on).
Result<FileFingerprint> fingerprintOf(const LevellingHold& held) {
  if (!held.file()) return Error("不是普通文件: " + (held.folder().shown() / held.name()).string());
  auto opened = openToRead(*held.file(), ~std::size_t{0} >> 1);
  if (!opened.ok()) return opened.error();
  return FileFingerprint{static_cast<std::uint64_t>(opened->st.st_size),
                         static_cast<std::int64_t>(opened->st.st_mtim.tv_sec) * 1000000000 + opened->st.st_mtim.tv_nsec};
}

Result<bool> recordedUnchanged(const LevellingHold& held, const BeneathPath& record) {
  auto fp = fingerprintOf(held);
  if (!fp.ok()) return false;
  StoreLock lock(record);
  auto j = readRecord(record);
  if (!j.ok()) return j.error();
  const auto e = j->find(held.name());
  if (e == j->end()) return false;
  return (*e)["size"].get<std::uint64_t>() == fp->size && (*e)["mtimeNs"].get<std::int64_t>() == fp->mtimeNs;
}

Status remember(const LevellingHold& held, const BeneathPath& record) {
  auto fp = fingerprintOf(held);
  if (!fp.ok()) return Status::OK();
  StoreLock lock(record);
  if (!lock.status().ok()) return Status(Error("写入响度记录失败: " + lock.status().error().message()));
  auto j = readRecord(record);
  if (!j.ok()) return Status(j.error());
  (*j)[held.name()] = {{"size", fp->size}, {"mtimeNs", fp->mtimeNs}};
  const std::string text = dumpJson(*j);
  if (!isRecordText(text) || text.size() > kStoreMaxBytes) {
    return Status(Error("写入响度记录失败: the record would not read back: " + record.shown().string()));
  }
  if (Status s = atomicWriteFile(record, text, 0644); !s.ok()) {
    return Status(Error(shownText("写入响度记录失败: " + s.error().message())));
  }
  return Status::OK();
}

}  // namespace

LevellingHold::LevellingHold(BeneathPath folder, std::string name)
    : folder_(std::move(folder)), name_(std::move(name)), mine_(pathLock(folder_.shown() / name_)) {
  if (!folder_.isFolder()) return;
  // A link at the name is refused here: the file is never reached through one.
  if (auto file = folder_.below(name_); file.ok()) file_ = std::move(*file);
  if (!file_ || !levelledFormat(name_)) return;
  copy_ = levellingCopyOf(name_);
  const int dir = folder_.fd();
  // A sweep may remove the copy between its opening and its locking here: then lock what is there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = ::openat(dir, copy_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return;
    }
    if (flockRetrying(fd, LOCK_EX) == 0 && isAt(fd, dir, copy_)) {
      // Known to shownText as the copy, for the tool's messages.
      copyFd_ = holdDescriptor(fd, folder_.shown() / copy_);
      return;
    }
    ::close(fd);
  }
}

LevellingHold::~LevellingHold() {
  if (!copyFd_) return;
  // Removed before the lock goes: whoever takes the lock next finds the name free.
  if (copyInPlace()) ::unlinkat(folder_.fd(), copy_.c_str(), 0);
}

std::string LevellingHold::copyPath() const { return copyFd_ ? descriptorPath(copyFd_->get()).string() : ""; }

bool LevellingHold::copyInPlace() const { return copyFd_ && isAt(copyFd_->get(), folder_.fd(), copy_); }

double computeTtsNormalizeGainDb(const BeneathPath& file) { return measureGain(file).value_or(0.0); }

bool normalizeTtsAudioLoudness(const BeneathPath& folder, const std::string& name) {
  if (!levelledFormat(name)) return false;
  const LevellingHold held(folder, name);
  if (!held.holdsCopy()) return false;
  const double gain = computeTtsNormalizeGainDb(*held.file());
  if (gain == 0) return false;
  return applyGain(held, gain);
}

Result<bool> levelRecordedFile(const LevellingHold& held, const BeneathPath& record) {
  if (!held.holdsCopy()) return false;  // another format, or no copy can be written
  auto unchanged = recordedUnchanged(held, record);
  if (!unchanged.ok()) return unchanged.error();
  if (*unchanged) return false;
  auto gain = measureGain(*held.file());
  if (!gain) return false;  // not measured: try again next time
  bool replaced = false;
  if (*gain != 0) {
    replaced = applyGain(held, *gain);
    if (!replaced) return false;
  }
  if (Status s = remember(held, record); !s.ok()) return s.error();
  return replaced;
}

bool isLevellingCopyName(std::string_view name) {
  const std::string e = lowerExtension(std::string(name));
  if (e != ".mp3" && e != ".wav") return false;
  constexpr std::string_view kMark = ".norm";
  const std::string_view stem = name.substr(0, name.size() - e.size());
  return stem.size() >= kMark.size() && stem.substr(stem.size() - kMark.size()) == kMark;
}

int removeLeftLevellingCopies(const BeneathPath& dir) {
  if (!dir.isFolder()) return 0;
  std::vector<std::string> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir.path(), ec), end; !ec && it != end; it.increment(ec))
    if (const std::string n = it->path().filename().string(); isLevellingCopyName(n)) found.push_back(n);
  int removed = 0;
  for (const auto& n : found) {
    const int fd = ::openat(dir.fd(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // One that a levelling holds, here or in another copy of the program, stays.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flockRetrying(fd, LOCK_EX | LOCK_NB) == 0 &&
        isAt(fd, dir.fd(), n) && ::unlinkat(dir.fd(), n.c_str(), 0) == 0)
      ++removed;
    ::close(fd);
  }
  if (removed > 0) {
    logLine("TTSNormalize", "removed " + std::to_string(removed) + " left levelling copies in " + dir.shown().string());
  }
  return removed;
}

void removeLeftLevellingCopiesOf(const std::string& projectDir) {
  if (auto dir = audioPathOf(projectDir); dir.ok()) (void)removeLeftLevellingCopies(*dir);
}

std::string NormalizeProjectTtsAudio(const std::string& projectDir) {
  OpResult r(json{{"normalized", 0}});
  if (projectDir.empty()) return r.fail("项目目录不能为空");
  auto dir = audioPathOf(projectDir);
  if (!dir.ok()) return r.fail(dir.error().message());
  if (!dir->isFolder()) {
    if (!dir->exists()) return r.succeed();
    return r.fail("读取音频目录失败: " + errnoText(ENOTDIR));
  }
  auto record = dir->below(kLevelledRecord);
  if (!record.ok()) return r.fail(record.error().message());
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir->path(), ec);
  if (ec) return r.fail("读取音频目录失败: " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  (void)removeLeftLevellingCopies(*dir);
  int count = 0;
  for (const auto& name : names) {
    const std::string e = lowerExtension(name);
    if (e != ".mp3" && e != ".wav") continue;
    if (name.rfind("shot_", 0) != 0 && name.rfind("merged_", 0) != 0) continue;
    if (isLevellingCopyName(name)) continue;  // another copy's levelling under way
    // A link put in the file's place is refused.
    if (auto file = dir->below(name); !file.ok()) return r.fail(file.error().message());
    const LevellingHold held(*dir, name);
    auto replaced = levelRecordedFile(held, *record);
    if (!replaced.ok()) return r.fail(replaced.error().message());
    if (*replaced) ++count;
  }
  r.set("normalized", count);
  return r.succeed();
}

}  // namespace q
