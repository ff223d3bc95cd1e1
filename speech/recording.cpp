/*
 * Turns base64 recordings into mp3 files, either in a project's audio folder or in the program's
 * montage-media folder, and also picks, measures and deletes such media. Both saving functions
 * refuse bad input, decode it, open the folder and the target in it, then hand over to saveTake,
 * which writes the raw bytes, encodes them through encodeTake and measures the result. Failures
 * travel upwards as message text and end in the OpResult JSON that the caller receives.
 */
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
#include "media/place_output.h"
#include "media/probe.h"
#include "media/run.h"
#include "shell/dialogs.h"
#include "shell/media_server.h"
#include "shell/paths.h"
#include "speech/audio_folder.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// Nanoseconds since the clock's epoch, put into the raw file's name so that takes made at
// different moments ask for different names.
std::string nanos() {
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
}

// Encodes the raw take `raw` of the opened folder into `targetName` there, written under a name
// nobody can guess and renamed over the target only when it is done, so that a failed
// re-recording never destroys the take that was there and no link at either name is followed.
// Answers "" or the message.
std::string encodeTake(const BeneathPath& raw, const BeneathPath& folder, const std::string& targetName) {
  // Kept for the whole run: the argument can be a path to a descriptor this object holds, so it
  // must outlive ffmpeg.
  const auto input = ffmpegInputPath(raw);
  if (!input.ok()) return "ffmpeg 转 mp3 失败: " + input.error().message();
  PendingOutput out(folder, targetName);
  // Whatever the recorder delivered, the take becomes 44.1 kHz stereo at 128 kbit/s, about 960 kB
  // a minute; -vn drops any picture stream.
  auto r = runFFmpeg({"-y", "-i", input->arg, "-vn", "-c:a", "libmp3lame", "-b:a", "128k", "-ar", "44100", "-ac", "2",
                      ffmpegFilePath(out.path())},
                     std::chrono::minutes(30));
  if (!r.ok()) return shownText("ffmpeg 转 mp3 失败: " + toolOutputTail(r.err));
  if (Status s = out.commit(); !s.ok()) return "ffmpeg 转 mp3 失败: " + s.error().message();
  return "";
}

// The length of a take just encoded, read from the file itself.
Result<double> probeTake(const BeneathPath& take) {
  const auto input = ffmpegInputPath(take);
  if (!input.ok()) return input.error();
  auto d = probeMediaDuration(input->arg);
  if (!d.ok()) return Error(shownText(d.error().message()));
  return *d;
}

// The take's bytes made the mp3 `target` of the opened folder, through a raw file made under a
// name nobody can guess that goes when it is done; the take's length (0 when it cannot be read),
// or the message.
Result<double> saveTake(const BeneathPath& dir, const std::string& rawName, std::string_view bytes,
                        const std::string& targetName, const BeneathPath& target) {
  auto raw = NewFile::make(dir, rawName);
  if (!raw.ok()) return Error("写入临时文件失败: " + raw.error().message());
  if (Status s = raw->write(bytes); !s.ok()) return Error("写入临时文件失败: " + s.error().message());
  // Looked up under the name the file really got, which need not be rawName.
  auto rawPlace = dir.below(raw->madeName());
  if (!rawPlace.ok()) return Error("写入临时文件失败: " + rawPlace.error().message());
  {
    // One lock per target path covers the check, the encoding and the rename, so two takes for the
    // same name go one after the other and the later one stays. The raw file is written before it,
    // which keeps the lock shorter.
    std::lock_guard<std::mutex> lk(pathLock(target.shown()));
    if (Status s = replaceableFile(target); !s.ok()) return Error("ffmpeg 转 mp3 失败: " + s.error().message());
    if (std::string err = encodeTake(*rawPlace, dir, targetName); !err.empty()) return Error(err);
  }
  auto d = probeTake(target);
  // A failed measurement does not undo the save: the mp3 is in place by now, so the length becomes
  // 0 and the caller still reports success.
  return d.ok() ? *d : 0.0;
}

}  // namespace

// Normalised, because RemoveMontageMedia compares paths with this one element by element, and a
// leftover "." or ".." would break the match.
std::string montageMediaDir() { return (fs::path(appDir()) / "montage-media").lexically_normal().string(); }

// "take.webm" gives "take.mp3", "a.b.wav" gives "a.b.mp3" and "take" gives "take.mp3": only the
// part after the last dot is replaced. A refused name would give just ".mp3", so both savers check
// guardedFileName themselves first.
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
  // The empty name asks for the audio folder itself, made here if needed. The target is then taken
  // below this opened folder, so that raw file, pending output and target all sit in the same one.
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
  // Started before the port is asked for, as the url needs a running server. Without a port the
  // save still succeeds, with an empty url beside the path.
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
  // "path" is present only after a choice, so callers must look at "cancelled" first.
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
    // An empty statError means the path itself can be reached, so the refusal is put down to its
    // kind, for example a folder.
    std::string why = statError(path);
    if (why.empty()) why = "not a regular file: " + path;
    return r.fail(failPrefix + why);
  }
  auto d = probeMediaDuration(input->arg);
  if (!d.ok()) return r.fail(shownText(failPrefix + d.error().message()));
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

// Relative, outside, missing or undeletable entries and folders are skipped without an error, so
// success is always true and only the count tells what happened. A path listed twice counts once.
std::string RemoveMontageMedia(const std::vector<std::string>& paths) {
  const fs::path root = fs::path(montageMediaDir());
  int removed = 0;
  for (const auto& raw : paths) {
    std::string unified = raw;
    // Done before normalising, so that a ".." between backslashes is resolved as a path element
    // instead of hiding inside one long name.
    std::replace(unified.begin(), unified.end(), '\\', '/');
    const fs::path clean = fs::path(unified).lexically_normal();
    if (!clean.is_absolute()) continue;
    const fs::path rel = clean.lexically_relative(root);
    // With the root /app/montage-media, the path /app/montage-media/a/../b.mp3 gives "b.mp3" and
    // passes, /app/montage-media/../x gives "../x" and is skipped, and the root itself gives "."
    // and is skipped.
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    // Through the media folder with no link below it: a linked folder inside leads nowhere.
    auto place = programFolderPlace("montage-media", rel);
    if (!place.ok() || !place->exists() || place->isFolder()) continue;
    if (place->remove().ok()) ++removed;
  }
  return "{\"success\":true,\"removed\":" + std::to_string(removed) + "}";
}

}  // namespace q
