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

// Encodes the raw take into `target` through a temporary file of the same folder, so that a
// failed re-recording never destroys the take that was there. Answers "" or the message.
std::string encodeTake(const fs::path& raw, const fs::path& target) {
  const fs::path tmp = target.parent_path() / ("_tmp_rec_" + uniqueTag() + ".mp3");
  auto r = runFFmpeg({"-y", "-i", ffmpegFilePath(raw), "-vn", "-c:a", "libmp3lame", "-b:a", "128k", "-ar", "44100", "-ac", "2",
                      ffmpegFilePath(tmp)},
                     std::chrono::minutes(30));
  if (!r.ok()) {
    ::unlink(tmp.c_str());
    return withToolTail("ffmpeg 转 mp3 失败: ", r.err);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    return "ffmpeg 转 mp3 失败: rename " + target.string() + ": " + errnoText(e);
  }
  return "";
}

// The length of a take just encoded.
Result<double> probeTake(const fs::path& take) {
  const auto input = ffmpegInputPath(take.string());
  if (!input) return Error("not a regular file: " + take.string());
  return probeMediaDuration(*input);
}

struct RemoveOnExit {
  fs::path p;
  ~RemoveOnExit() {
    if (!p.empty()) ::unlink(p.c_str());
  }
};

}  // namespace

std::string montageMediaDir() { return (fs::path(appDir()) / "montage-media").string(); }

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
  auto dir = audioPathOf(projectDir);
  if (!dir.ok()) return r.fail(dir.error().message());
  const std::string targetName = recordingTargetName(*name);
  auto target = audioPathOf(projectDir, targetName);
  if (!target.ok()) return r.fail(target.error().message());
  auto raw = audioPathOf(projectDir, "_tmp_record_" + nanos() + ".bin");
  if (!raw.ok()) return r.fail(raw.error().message());
  auto bytes = base64DecodeStrict(base64Data);
  if (!bytes.ok()) return r.fail("base64 解码失败: " + bytes.error().message());
  if (Status s = makeDirs(*dir, 0755); !s.ok()) return r.fail("创建音频目录失败: " + s.error().message());
  RemoveOnExit cleanup;
  if (Status s = writeFile(*raw, *bytes, 0644); !s.ok()) {
    ::unlink(raw->c_str());
    return r.fail("写入临时文件失败: " + s.error().message());
  }
  cleanup.p = *raw;
  {
    std::lock_guard<std::mutex> lk(pathLock(*target));
    if (std::string err = encodeTake(*raw, *target); !err.empty()) return r.fail(err);
  }
  auto d = probeTake(*target);
  r.set("path", target->string());
  r.set("duration", d.ok() ? *d : 0.0);
  r.set("url", projectAudioURL(projectDir, targetName));
  return r.succeed();
}

std::string SaveRecordedAudioToTemp(const std::string& fileName, const std::string& base64Data) {
  OpResult r(json{{"path", ""}, {"url", ""}, {"duration", 0}});
  if (fileName.empty() || base64Data.empty()) return r.fail("文件名或录音数据不能为空");
  auto bytes = base64DecodeStrict(base64Data);
  if (!bytes.ok()) return r.fail("base64 解码失败: " + bytes.error().message());
  const fs::path dir = montageMediaDir();
  if (Status s = makeDirs(dir, 0755); !s.ok()) return r.fail("创建媒体目录失败: " + s.error().message());
  auto name = guardedFileName(fileName);
  if (!name) return r.fail("无效的文件名");
  const fs::path raw = dir / ("_tmp_" + nanos() + ".bin");
  RemoveOnExit cleanup;
  if (Status s = writeFile(raw, *bytes, 0644); !s.ok()) {
    ::unlink(raw.c_str());
    return r.fail("写入临时文件失败: " + s.error().message());
  }
  cleanup.p = raw;
  const fs::path target = dir / recordingTargetName(*name);
  {
    std::lock_guard<std::mutex> lk(pathLock(target));
    if (std::string err = encodeTake(raw, target); !err.empty()) return r.fail(err);
  }
  auto d = probeTake(target);
  startChunkFileServer();
  r.set("path", target.string());
  r.set("duration", d.ok() ? *d : 0.0);
  r.set("url", mediaServerPort() > 0 ? GetOriginalVideoURL(target.string()) : "");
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
  const std::string dir = montageMediaDir();
  if (Status s = makeDirs(dir, 0755); !s.ok()) return r.fail("创建媒体目录失败: " + s.error().message());
  r.set("dir", dir);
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
  auto d = probeMediaDuration(*input);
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
  const fs::path root = fs::path(montageMediaDir()).lexically_normal();
  const std::string prefix = root.string() + "/";
  int removed = 0;
  for (const auto& raw : paths) {
    std::string unified = raw;
    std::replace(unified.begin(), unified.end(), '\\', '/');
    const std::string clean = fs::path(unified).lexically_normal().string();
    if (clean.rfind(prefix, 0) != 0 || clean.size() == prefix.size()) continue;
    struct stat st {};
    if (::lstat(clean.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    // The lexical test passes a folder inside that is a link to somewhere else: the folder the
    // file really lies in must be the media folder or one below it.
    if (!isInsideDir(fs::path(clean).parent_path(), root, true)) continue;
    ::unlink(clean.c_str());
    ++removed;
  }
  return "{\"success\":true,\"removed\":" + std::to_string(removed) + "}";
}

}  // namespace q
