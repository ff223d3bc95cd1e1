#include "speech/loudness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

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

bool levelledFormat(const std::string& path) {
  const std::string e = lowerExtension(fs::path(path).filename().string());
  return e == ".mp3" || e == ".wav";
}

// The gain, or none when the file could not be measured.
std::optional<double> measureGain(const std::string& path) {
  if (!levelledFormat(path)) return 0.0;
  auto r = runFFmpeg({"-i", ffmpegFilePath(path), "-af", "volumedetect", "-f", "null", "-"}, std::chrono::minutes(10));
  if (!r.ok()) return std::nullopt;
  auto levels = parseVolumeDetect(r.err + r.out);
  if (!levels) return std::nullopt;
  return gainFromLevels(*levels);
}

bool applyGain(const std::string& path, double gain) {
  const fs::path p(path);
  const std::string name = p.filename().string();
  const std::size_t dot = name.rfind('.');
  const std::string tmp = (p.parent_path() / (name.substr(0, dot) + ".norm" + name.substr(dot))).string();
  const bool mp3 = lowerExtension(name) == ".mp3";
  std::vector<std::string> args = {"-y", "-i", ffmpegFilePath(path), "-vn", "-af", "volume=" + formatFixed(gain, 2) + "dB",
                                   "-ar", "44100", "-ac", "2"};
  if (mp3) {
    args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k"});
  } else {
    args.insert(args.end(), {"-c:a", "pcm_s16le"});
  }
  args.push_back(ffmpegFilePath(tmp));
  auto r = runFFmpeg(args, std::chrono::minutes(10));
  bool replaced = false;
  struct stat st {};
  if (r.ok() && ::stat(tmp.c_str(), &st) == 0 && st.st_size > 0) replaced = ::rename(tmp.c_str(), path.c_str()) == 0;
  ::unlink(tmp.c_str());
  return replaced;
}

fs::path recordOf(const std::string& path) { return fs::path(path).parent_path() / kLevelledRecord; }

json readRecord(const fs::path& record, bool* damaged = nullptr) {
  if (damaged != nullptr) *damaged = false;
  auto text = readFile(record);
  if (!text.ok()) return json::object();
  auto j = parseJson(*text);
  if (j && j->is_object()) return *j;
  if (damaged != nullptr) *damaged = true;
  return json::object();
}

bool recordedUnchanged(const std::string& path) {
  auto fp = fileFingerprint(path);
  if (!fp.ok()) return false;
  const fs::path record = recordOf(path);
  std::lock_guard<std::mutex> lk(pathLock(record));
  const json j = readRecord(record);
  const std::string name = fs::path(path).filename().string();
  if (!j.contains(name) || !j[name].is_object()) return false;
  const json& e = j[name];
  return e.value("size", std::uint64_t{0}) == fp->size && e.value("mtimeNs", std::int64_t{0}) == fp->mtimeNs;
}

void remember(const std::string& path) {
  auto fp = fileFingerprint(path);
  if (!fp.ok()) return;
  const fs::path record = recordOf(path);
  std::lock_guard<std::mutex> lk(pathLock(record));
  bool damaged = false;
  json j = readRecord(record, &damaged);
  if (damaged) (void)keepDamagedAside(record);
  j[fs::path(path).filename().string()] = {{"size", fp->size}, {"mtimeNs", fp->mtimeNs}};
  if (Status s = atomicWriteFile(record, dumpJson(j), 0644); !s.ok()) {
    logLine("TTSNormalize", "record not written: " + s.error().message());
  }
}

}  // namespace

double computeTtsNormalizeGainDb(const std::string& path) { return measureGain(path).value_or(0.0); }

bool normalizeTtsAudioLoudness(const std::string& path) {
  if (!levelledFormat(path)) return false;
  const double gain = computeTtsNormalizeGainDb(path);
  if (gain == 0) return false;
  return applyGain(path, gain);
}

bool levelRecordedFile(const std::string& path) {
  if (!levelledFormat(path) || recordedUnchanged(path)) return false;
  auto gain = measureGain(path);
  if (!gain) return false;  // not measured: try again next time
  bool replaced = false;
  if (*gain != 0) {
    replaced = applyGain(path, *gain);
    if (!replaced) return false;
  }
  remember(path);
  return replaced;
}

std::string NormalizeProjectTtsAudio(const std::string& projectDir) {
  OpResult r(json{{"normalized", 0}});
  if (projectDir.empty()) return r.fail("项目目录不能为空");
  if (Status s = checkProjectDir(projectDir); !s.ok()) return r.fail(s.error().message());
  const fs::path dir = audioDirOf(projectDir);
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return r.succeed();
    return r.fail("读取音频目录失败: " + ec.message());
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code dec;
    if (it->is_directory(dec)) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  int count = 0;
  for (const auto& name : names) {
    const std::string e = lowerExtension(name);
    if (e != ".mp3" && e != ".wav") continue;
    if (name.rfind("shot_", 0) != 0 && name.rfind("merged_", 0) != 0) continue;
    const std::string path = (dir / name).string();
    std::lock_guard<std::mutex> lk(pathLock(path));
    if (levelRecordedFile(path)) ++count;
  }
  r.set("normalized", count);
  return r.succeed();
}

}  // namespace q
