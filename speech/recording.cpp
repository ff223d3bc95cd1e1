#include "speech/recording.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/base64.h"
#include "core/files.h"
#include "core/op_result.h"
#include "media/probe.h"
#include "media/run.h"
#include "shell/dialogs.h"
#include "shell/media_server.h"
#include "shell/paths.h"
#include "speech/audio_folder.h"

namespace q {

namespace fs = std::filesystem;

namespace {

std::string nanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Encodes the raw take into `targetName` of the opened folder through a temporary file of the
// same folder, so that a failed re-recording never destroys the take that was there. Answers ""
// or the message.
std::string encodeTake(const fs::path& raw, const BeneathPath& folder, const std::string& targetName) {
  const std::string tmpName = "_tmp_rec_" + uniqueTag() + ".mp3";
  auto r = runFFmpeg({"-y", "-i", ffmpegFilePath(raw), "-vn", "-c:a", "libmp3lame", "-b:a", "128k", "-ar", "44100", "-ac", "2",
                      ffmpegFilePath(folder.path() / tmpName)},
                     std::chrono::minutes(30));
  if (!r.ok()) {
    ::unlinkat(folder.fd(), tmpName.c_str(), 0);
    return shownText("ffmpeg 转 mp3 失败: " + toolOutputTail(r.err));
  }
  if (::renameat(folder.fd(), tmpName.c_str(), folder.fd(), targetName.c_str()) != 0) {
    const int e = errno;
    ::unlinkat(folder.fd(), tmpName.c_str(), 0);
    return "ffmpeg 转 mp3 失败: rename " + (folder.shown() / targetName).string() + ": " + errnoText(e);
  }
  return "";
}

// The length of a take just encoded.
Result<double> probeTake(const BeneathPath& take) {
  const auto input = ffmpegInputPath(take.path().string());
  if (!input) return Error("not a regular file: " + take.shown().string());
  return probeMediaDuration(input->arg);
}

// The raw take, written as a new file of the opened folder and removed when the step ends.
class RawTake {
 public:
  RawTake(const BeneathPath& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  ~RawTake() {
    if (written_) ::unlinkat(folder_.fd(), name_.c_str(), 0);
  }
  RawTake(const RawTake&) = delete;
  RawTake& operator=(const RawTake&) = delete;
  Status write(std::string_view bytes) {
    Status s = writeNewFileIn(folder_, name_, bytes, 0644);
    written_ = s.ok();
    return s;
  }
  fs::path path() const { return folder_.path() / name_; }

 private:
  BeneathPath folder_;
  std::string name_;
  bool written_ = false;
};

// The take's bytes made the mp3 `target` of the opened folder, through a raw temporary that goes
// when it is done; the take's length (0 when it cannot be read), or the message.
Result<double> saveTake(const BeneathPath& dir, const std::string& rawName, std::string_view bytes,
                        const std::string& targetName, const BeneathPath& target) {
  RawTake raw(dir, rawName);
  if (Status s = raw.write(bytes); !s.ok()) return Error("写入临时文件失败: " + s.error().message());
  {
    std::lock_guard<std::mutex> lk(pathLock(target.shown()));
    if (std::string err = encodeTake(raw.path(), dir, targetName); !err.empty()) return Error(err);
  }
  auto d = probeTake(target);
  return d.ok() ? *d : 0.0;
}

}  // namespace

std::string montageMediaDir() { return (fs::path(appDir()) / "montage-media").lexically_normal().string(); }

std::string recordingTargetName(const std::string& name) {
  std::string n = guardedFileName(name).value_or("");
  if (lowerExtension(n) == ".mp3") return n;
  const std::size_t dot = n.rfind('.');
  if (dot != std::string::npos) n.erase(dot);
  return n + ".mp3";
}

std::string SaveRecordedAudioAsMp3(const std::string& projectDir, const std::string& fileName,
                                   const std::string& base64Data) {
  OpResult r(json{{"path", ""}, {"url", ""}, {"duration", 0}});
  if (projectDir.empty() || fileName.empty()) return r.fail("项目目录或文件名不能为空");
  auto name = guardedFileName(fileName);
  if (!name) return r.fail("无效的文件名");
  const std::string targetName = recordingTargetName(*name);
  // Checked before anything is made or decoded.
  if (auto target = audioPathOf(projectDir, targetName); !target.ok()) return r.fail(target.error().message());
  auto bytes = base64DecodeStrict(base64Data);
  if (!bytes.ok()) return r.fail("base64 解码失败: " + bytes.error().message());
  auto dir = audioPathOf(projectDir, "", MakeFolders::All);
  if (!dir.ok()) return r.fail("创建音频目录失败: " + dir.error().message());
  auto target = dir->below(targetName);
  if (!target.ok()) return r.fail(target.error().message());
  auto d = saveTake(*dir, "_tmp_record_" + nanos() + ".bin", *bytes, targetName, *target);
  if (!d.ok()) return r.fail(d.error().message());
  r.set("path", target->shown().string());
  r.set("duration", *d);
  r.set("url", projectAudioURL(projectDir, targetName));
  return r.succeed();
}

std::string SaveRecordedAudioToTemp(const std::string& fileName, const std::string& base64Data) {
  OpResult r(json{{"path", ""}, {"url", ""}, {"duration", 0}});
  if (fileName.empty() || base64Data.empty()) return r.fail("文件名或录音数据不能为空");
  auto bytes = base64DecodeStrict(base64Data);
  if (!bytes.ok()) return r.fail("base64 解码失败: " + bytes.error().message());
  auto dir = programFolderPlace("montage-media", {}, MakeFolders::All);
  if (!dir.ok()) return r.fail("创建媒体目录失败: " + dir.error().message());
  auto name = guardedFileName(fileName);
  if (!name) return r.fail("无效的文件名");
  const std::string targetName = recordingTargetName(*name);
  auto target = dir->below(targetName);
  if (!target.ok()) return r.fail(target.error().message());
  auto d = saveTake(*dir, "_tmp_" + nanos() + ".bin", *bytes, targetName, *target);
  if (!d.ok()) return r.fail(d.error().message());
  startChunkFileServer();
  r.set("path", target->shown().string());
  r.set("duration", *d);
  r.set("url", mediaServerPort() > 0 ? GetOriginalVideoURL(target->shown().string()) : "");
  return r.succeed();
}

json SelectAudioFile(App& app) {
  auto path = chooseOneFile(app, "选择配音音频文件",
                            {"音频文件 (*.mp3, *.wav, *.m4a, *.aac, *.ogg, *.flac)",
                             {"*.mp3", "*.wav", "*.m4a", "*.aac", "*.ogg", "*.flac"}});
  if (!path) return {{"cancelled", true}};
  return {{"cancelled", false}, {"path", *path}};
}

std::string GetMontageTempDir() {
  OpResult r(json{{"dir", ""}});
  auto dir = programFolderPlace("montage-media", {}, MakeFolders::All);
  if (!dir.ok()) return r.fail("创建媒体目录失败: " + dir.error().message());
  r.set("dir", dir->shown().string());
  return r.succeed();
}

namespace {

std::string mediaDuration(const std::string& path, const char* emptyMsg, const char* failPrefix) {
  OpResult r(json{{"duration", 0}});
  if (path.empty()) return r.fail(emptyMsg);
  const auto input = ffmpegInputPath(path);
  if (!input) {
    std::string why = statError(path);
    if (why.empty()) why = "not a regular file: " + path;
    return r.fail(failPrefix + why);
  }
  auto d = probeMediaDuration(input->arg);
  if (!d.ok()) return r.fail(failPrefix + d.error().message());
  r.set("duration", *d);
  return r.succeed();
}

}  // namespace

std::string GetAudioMediaDuration(const std::string& path) {
  return mediaDuration(path, "音频路径为空", "探测音频时长失败: ");
}

std::string GetVideoMediaDuration(const std::string& path) {
  return mediaDuration(path, "视频路径为空", "探测视频时长失败: ");
}

std::string RemoveMontageMedia(const std::vector<std::string>& paths) {
  const fs::path root = fs::path(montageMediaDir());
  int removed = 0;
  for (const auto& raw : paths) {
    std::string unified = raw;
    std::replace(unified.begin(), unified.end(), '\\', '/');
    const fs::path clean = fs::path(unified).lexically_normal();
    if (!clean.is_absolute()) continue;
    const fs::path rel = clean.lexically_relative(root);
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    // Through the media folder with no link below it: a linked folder inside leads nowhere.
    auto place = programFolderPlace("montage-media", rel);
    if (!place.ok() || !place->exists() || place->isFolder()) continue;
    if (place->remove().ok()) ++removed;
  }
  return "{\"success\":true,\"removed\":" + std::to_string(removed) + "}";
}

}  // namespace q
