/*
 * Lists the voices of the local synthesis models and turns text into WAV data by running the
 * external synthesis program. A listed voice id comes back to LocalTtsSynthesize, which splits it
 * into model and speaker, picks the model, moves to an ASCII copy of its folder if the path needs
 * one, and runs the program with the arguments from ttsArguments. The sound passes through a
 * temporary file in the ASCII cache folder and is returned as base64 with its duration. Only the
 * copying of a model is done under a lock.
 */
#include "speech/local_tts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/base64.h"
#include "core/beneath.h"
#include "core/files.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "core/process.h"
#include "media/tools.h"
#include "speech/ascii_cache.h"
#include "speech/audio_folder.h"
#include "speech/limits.h"
#include "speech/parsers.h"
#include "speech/tts_models.h"
#include "speech/wav.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoProgram = "未找到 sherpa-onnx-offline-tts.exe，请将其放到程序目录或 bin 子目录";


struct ParsedVoice {
  std::string name;
  int sid = 0;
};

// Splits at the last colon, and only when a number from 0 to INT32_MAX follows, so the cast to int
// loses nothing. "m:3" gives model "m" and speaker 3; "m:x" has no number and stays whole as a
// model name with speaker 0.
ParsedVoice parseVoiceId(const std::string& voiceId) {
  const std::size_t colon = voiceId.rfind(':');
  if (colon != std::string::npos) {
    auto v = parseInt64(voiceId.substr(colon + 1));
    if (v && *v >= 0 && *v <= INT32_MAX) return {voiceId.substr(0, colon), static_cast<int>(*v)};
  }
  return {voiceId, 0};
}

}  // namespace

std::string findSherpaOnnxTts() {
  // The first candidate that exists wins, so the order of the list decides between several
  // installed programs.
  for (const auto& c : locatorCandidates({"sherpa-onnx-offline-tts.exe", "sherpa-onnx-offline-tts"}, false)) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0) return c;
  }
  return "";
}

std::string LocalTtsVoices() {
  OpResult r(json{{"voices", json::array()}, {"engine_alias", "本地引擎"}, {"notice", ""}});
  if (findSherpaOnnxTts().empty()) return r.fail(kNoProgram);
  json voices = json::array();
  for (const auto& m : collectTtsModels()) {
    const std::string shown = m.name == "local-tts" ? "本地模型" : m.name;
    if (m.speakers.empty()) {
      // The list is still empty while its first entry is being built, so exactly that entry
      // becomes the default.
      voices.push_back({{"id", m.name}, {"voice_id", m.name}, {"name", shown}, {"is_default", voices.empty()}});
      continue;
    }
    for (const auto& s : m.speakers) {
      // This is the form parseVoiceId takes apart again; the two must change together.
      const std::string id = m.name + ":" + std::to_string(s.sid);
      voices.push_back({{"id", id}, {"voice_id", id}, {"name", shown + " · " + s.name}, {"is_default", voices.empty()}});
    }
  }
  if (voices.empty()) r.set("notice", "未找到本地 TTS 模型。正式版请通过组件下载获取");
  r.set("voices", voices);
  return r.succeed();
}

std::vector<std::string> ttsArguments(const ttsModelItem& m, const std::string& dirInUse, const std::string& output,
                                      int sid, double speed, const std::string& text) {
  // The kind is read from the folder the program will open, which may be the ASCII copy, so the
  // flags match the files found there.
  const std::string kind = ttsModelType(dirInUse);
  std::vector<std::string> a = {"--num-threads=2", "--output-filename=" + output};
  if (kind == "kokoro") {
    a.push_back("--kokoro-model=" + joinPath(dirInUse, m.modelFile));
    a.push_back("--kokoro-tokens=" + joinPath(dirInUse, m.tokensFile));
    a.push_back("--kokoro-voices=" + joinPath(dirInUse, "voices.bin"));
  } else if (kind == "matcha") {
    // The fixed name takes precedence over the model file found by the scan when both could serve.
    const std::string acoustic =
        fileExists(joinPath(dirInUse, "acoustic_model.onnx")) ? "acoustic_model.onnx" : m.modelFile;
    a.push_back("--matcha-acoustic-model=" + joinPath(dirInUse, acoustic));
    a.push_back("--matcha-vocoder=" + joinPath(dirInUse, "vocoder.onnx"));
    a.push_back("--matcha-tokens=" + joinPath(dirInUse, m.tokensFile));
  } else {
    a.push_back("--vits-model=" + joinPath(dirInUse, m.modelFile));
    a.push_back("--vits-tokens=" + joinPath(dirInUse, m.tokensFile));
  }
  // With fewer than two speakers there is nothing to choose, and the flag is left out.
  if (m.speakers.size() >= 2) a.push_back("--sid=" + std::to_string(sid));
  // The speed comes in as a percentage change and goes out as a factor: 50 gives 1.5, -20 gives
  // 0.8. Values past the ends are held, so -90 gives 0.25 rather than 0.1.
  const double s = std::clamp(1 + speed / 100, 0.25, 4.0);
  a.push_back("--speed=" + formatShortest(s));
  const std::string prefix = "--" + kind + "-";
  if (!m.lexiconFile.empty()) a.push_back(prefix + "lexicon=" + joinPath(dirInUse, m.lexiconFile));
  if (dirExists(joinPath(dirInUse, "espeak-ng-data"))) a.push_back(prefix + "data-dir=" + joinPath(dirInUse, "espeak-ng-data"));
  a.push_back(text);
  return a;
}

std::string LocalTtsSynthesize(const std::string& rawText, const std::string& voiceId, double speed) {
  OpResult r(json{{"audio_data", ""}, {"audio_format", "wav"}, {"duration", 0}});
  const std::string text = trimCopy(rawText);
  if (text.empty()) return r.fail("文案不能为空");
  const std::string program = findSherpaOnnxTts();
  if (program.empty()) return r.fail(kNoProgram);
  ParsedVoice v = parseVoiceId(voiceId);
  const auto models = collectTtsModels();
  // Points into `models`, which therefore has to stay alive and unchanged until the end of the
  // function.
  const ttsModelItem* model = nullptr;
  if (v.name.empty()) {
    if (!models.empty()) {
      model = &models.front();
      v.name = model->name;
    }
  } else {
    for (const auto& m : models) {
      if (m.name == v.name) {
        model = &m;
        break;
      }
    }
    // With a single model installed there is no doubt which to use, so an unknown name still gets
    // a voice.
    if (model == nullptr && models.size() == 1) model = &models.front();
  }
  if (model == nullptr) return r.fail("未找到音色「" + v.name + "」对应的 TTS 模型");
  // A model without a speakers list counts as having one speaker, so only sid 0 passes. With three
  // speakers, sids 0 to 2 pass and 3 is refused.
  const int count = model->speakers.empty() ? 1 : static_cast<int>(model->speakers.size());
  if (v.sid >= count) {
    return r.fail("音色「" + v.name + ":" + std::to_string(v.sid) + "」无效，该模型仅内置 " + std::to_string(count) +
                  " 个说话人（sid 0-" + std::to_string(count - 1) + "）");
  }
  std::string dirInUse = model->dir;
  // The copy's folder is named by a hash of the model's fingerprint, so a changed fingerprint
  // leads to another folder instead of mixing with the earlier copy.
  if (!isPureAscii(model->dir)) {
    auto cache = getAsciiCacheDir();
    if (!cache.ok()) return r.fail(cache.error().message());
    const std::string sub = joinPath(*cache, "tts-" + fnvHash(ttsModelFingerprint(*model)));
    // Held for the copying alone; the lock goes at the end of this block, so a long synthesis does
    // not keep other preparations waiting.
    std::lock_guard<std::mutex> lk(speechModelCopyMutex());
    if (Status s = copyTtsModelToAscii(*model, sub); !s.ok()) return r.fail("准备模型缓存失败: " + s.error().message());
    dirInUse = sub;
  }
  auto cache = getAsciiCacheDir();
  if (!cache.ok()) return r.fail(cache.error().message());
  const std::string output =
      joinPath(*cache, "quimbrel-tts-out-" +
                       std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count()) +
                       "-" + uniqueTag() + ".wav");
  // Set up before the program runs, so every return below removes the output, whether the run
  // failed, timed out or succeeded.
  struct RemoveOutput {
    std::string p;
    ~RemoveOutput() { ::unlink(p.c_str()); }
  } removeOutput{output};

  ProcessOptions o;
  o.argv = {program};
  for (auto& a : ttsArguments(*model, dirInUse, output, v.sid, speed, text)) o.argv.push_back(std::move(a));
  o.timeout = speechLimits().ttsLimit;
  // The sound arrives in the output file; error output is what the failure message below is made
  // from.
  o.captureStdout = false;
  o.captureLimit = 1u << 20;
  auto run = runProcess(o);
  // Asked before the general failure, so that a timeout gets its own message.
  if (run.end == ProcessEnd::TimedOut) return r.fail("本地语音合成超时（10 分钟）");
  if (!run.ok()) {
    // A program that failed without a word is described by how it ended.
    const std::string why = trimCopy(run.err).empty() ? run.describe() : run.err;
    return r.fail("本地语音合成失败: " + toolOutputTail(why));
  }
  // Read back through the cache folder, the file itself (no link at its name, nothing waited on)
  // within the bound of a synthesis.
  auto place = pathBeneath(*cache, fs::path(output).filename());
  auto bytes = place.ok() ? readFile(*place, kSynthesisMaxBytes) : Result<std::string>(place.error());
  if (!bytes.ok()) return r.fail("读取合成音频失败: " + bytes.error().message());
  if (bytes->empty()) return r.fail("本地语音合成未生成音频");
  // The first 44 bytes are taken as the header and set against the real size. If that yields no
  // positive length, getWavDuration gets the file itself, which is still there because
  // removeOutput acts only on return.
  const auto length = wavDurationFromHeader(std::string_view(*bytes).substr(0, 44), bytes->size());
  r.set("audio_data", base64Encode(*bytes));
  r.set("duration", length.ok() && *length > 0 ? *length : getWavDuration(output));
  return r.succeed();
}

}  // namespace q
