#include "speech/audio_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/base64.h"
#include "core/files.h"
#include "core/log.h"
#include "core/op_result.h"
#include "media/probe.h"
#include "speech/audio_folder.h"
#include "speech/loudness.h"

namespace q {

namespace fs = std::filesystem;

std::string SaveAudioFile(const std::string& projectDir, const std::string& fileName, const std::string& base64Data) {
  OpResult r(json{{"path", ""}, {"url", ""}});
  if (projectDir.empty() || fileName.empty()) return r.fail("项目目录或文件名不能为空");
  auto name = guardedFileName(fileName);
  if (!name) return r.fail("无效的文件名");
  // Checked before anything is made or decoded.
  if (auto target = audioPathOf(projectDir, *name); !target.ok()) return r.fail(target.error().message());
  auto bytes = base64DecodeStrict(base64Data);
  if (!bytes.ok()) return r.fail("base64 解码失败: " + bytes.error().message());
  auto dir = audioPathOf(projectDir, "", MakeFolders::All);
  if (!dir.ok()) return r.fail(dir.error().message());
  auto target = dir->below(*name);
  if (!target.ok()) return r.fail(target.error().message());
  (void)removeLeftLevellingCopies(*dir);
  {
    // Writing and levelling are one step for every other writer or levelling of this file, in
    // this copy of the program and in another.
    const LevellingHold held(*dir, *name);
    // A FIFO, a device or a folder at the name is no narration to replace.
    if (Status s = replaceableFile(*target); !s.ok()) return r.fail("写入音频文件失败: " + s.error().message());
    // A file with a second name is replaced whole, never written through.
    if (Status s = atomicWriteFile(*target, *bytes, 0644); !s.ok()) {
      return r.fail(shownText("写入音频文件失败: " + s.error().message()));
    }
    // The levelling's outcome does not change the answer.
    auto record = dir->below(kLevelledRecord);
    if (!record.ok()) {
      logLine("TTSNormalize", record.error().message());
    } else if (auto levelled = levelRecordedFile(held, *record); !levelled.ok()) {
      logLine("TTSNormalize", levelled.error().message());
    }
  }
  r.set("path", target->shown().string());
  r.set("url", projectAudioURL(projectDir, *name));
  return r.succeed();
}

std::string DeleteAudioFile(const std::string& projectDir, const std::string& fileName) {
  OpResult r;
  if (projectDir.empty() || fileName.empty()) return r.fail("项目目录或文件名不能为空");
  auto name = guardedFileName(fileName);
  if (!name) return r.fail("无效的文件名");
  auto target = audioPathOf(projectDir, *name);
  if (!target.ok()) return r.fail(target.error().message());
  // A file only: a folder of that name stays with all it holds.
  if (target->isFolder()) return r.fail("删除音频文件失败: remove " + target->shown().string() + ": " + errnoText(EISDIR));
  if (Status s = target->remove(); !s.ok()) return r.fail("删除音频文件失败: " + s.error().message());
  return r.succeed();
}

std::string ClearProjectAudio(const std::string& projectDir) {
  OpResult r(json{{"deleted_count", 0}});
  if (projectDir.empty()) return r.fail("项目目录不能为空");
  auto dir = audioPathOf(projectDir);
  if (!dir.ok()) return r.fail(dir.error().message());
  if (!dir->isFolder()) {
    if (!dir->exists()) return r.succeed();
    return r.fail("读取音频目录失败: " + errnoText(ENOTDIR));
  }
  std::error_code ec;
  fs::directory_iterator it(dir->path(), ec);
  if (ec) return r.fail("读取音频目录失败: " + ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (!it->is_directory(dec)) names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  int deleted = 0;
  for (const auto& n : names) {
    auto f = dir->below(n);
    if (!f.ok()) {
      r.set("error", f.error().message());
    } else if (f->isFolder()) {
      continue;  // became a folder since the listing: it stays
    } else if (Status s = f->remove(); s.ok()) {
      ++deleted;
    } else {
      r.set("error", "删除文件失败: " + n + " - " + s.error().message());
    }
  }
  r.set("deleted_count", deleted);
  r.set("success", true);
  return r.text();
}

std::string GetAudioDuration(const std::string& projectDir, const std::string& fileName) {
  OpResult r(json{{"duration", 0}});
  if (projectDir.empty() || fileName.empty()) return r.fail("项目目录或文件名不能为空");
  auto name = guardedFileName(fileName);
  if (!name) return r.fail("无效的文件名");
  auto target = audioPathOf(projectDir, *name);
  if (!target.ok()) return r.fail(target.error().message());
  const std::string shown = target->shown().string();
  if (!target->exists()) return r.fail("音频文件不存在: stat " + shown + ": " + errnoText(ENOENT));
  const auto input = ffmpegInputPath(*target);
  if (!input.ok()) return r.fail("ffprobe 获取时长失败: " + input.error().message());
  auto d = probeMediaDuration(input->arg);
  if (!d.ok()) return r.fail(shownText("ffprobe 获取时长失败: " + d.error().message()));
  r.set("duration", *d);
  return r.succeed();
}

}  // namespace q
