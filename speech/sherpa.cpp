/*
 * Locates the offline recogniser and its model, extracts sound from videos with ffmpeg and turns a
 * WAV file into text. runSherpaOnnxOffline ties the recognition together: it prepares ASCII paths
 * for model and sound, builds the arguments, then runs the program once on a short file or once
 * per piece on a long one and joins the texts. Every outside program goes through runProcess with
 * the caller's context. Temporary folders and prepared copies are released by local guard objects,
 * whose order of declaration matters.
 */
#include "speech/sherpa.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/beneath.h"
#include "core/files.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/tools.h"
#include "shell/paths.h"
#include "speech/ascii_cache.h"
#include "speech/audio_folder.h"
#include "speech/limits.h"
#include "speech/parsers.h"
#include "speech/tts_models.h"
#include "speech/wav.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNoModel =
    "未找到 Sherpa-ONNX 模型，请将 paraformer 或 zipformer 模型文件放到程序所在目录的 sherpa-onnx-models/ 下，"
    "或直接放到 bin/ 下（需包含 tokens.txt 及对应 .onnx 文件）";


// True for anything stat can reach, folders included; a path that cannot be examined counts as
// absent.
bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Tries three layouts from the most to the least explicit: a subfolder named exactly after the
// type, the model files directly in `dir`, then subfolders whose name merely contains the type.
// Within the first two, paraformer wins when both are complete.
std::optional<SherpaModel> probeFolder(const std::string& dir) {
  if (!dirExists(dir)) return std::nullopt;
  for (const char* type : {"paraformer", "zipformer"}) {
    const std::string sub = joinPath(dir, type);
    if (dirExists(sub) && validateSherpaModel(sub, type).ok()) return SherpaModel{sub, type};
  }
  for (const char* type : {"paraformer", "zipformer"})
    if (validateSherpaModel(dir, type).ok()) return SherpaModel{dir, type};
  std::vector<std::string> subs;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code dec;
    if (it->is_directory(dec)) subs.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting makes the choice among several models the same on each
  // run.
  std::sort(subs.begin(), subs.end());
  for (const auto& s : subs) {
    // Matching ignores ASCII case, so "My-Paraformer-zh" qualifies. A matching name is not enough:
    // a folder with files missing is passed over and the search goes on.
    const std::string n = lowerAscii(s), p = joinPath(dir, s);
    if (n.find("paraformer") != std::string::npos && validateSherpaModel(p, "paraformer").ok())
      return SherpaModel{p, "paraformer"};
    if (n.find("zipformer") != std::string::npos && validateSherpaModel(p, "zipformer").ok())
      return SherpaModel{p, "zipformer"};
  }
  return std::nullopt;
}

// The program's folder comes before the working directory, so a model installed with the program
// wins. An unreadable working directory is left out.
std::vector<std::string> programBases() {
  std::vector<std::string> out = {appDir()};
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) out.push_back(cwd.string());
  return out;
}

// "%" in a pattern's folder part is a literal percent.
std::string patternPath(const std::string& dir, const std::string& pattern) {
  // For /tmp/50% and chunk_%03d.wav the result is file:/tmp/50%%/chunk_%03d.wav. The pattern keeps
  // its own percent sign, and the "file:" prefix stops ffmpeg from reading a colon in the path as
  // a protocol.
  std::string d;
  for (char c : fs::absolute(dir).lexically_normal().string()) {
    if (c == '%') d += "%%";
    else d += c;
  }
  return "file:" + d + "/" + pattern;
}

}  // namespace

std::string findSherpaOnnx() {
  for (const auto& c : locatorCandidates({"sherpa-onnx-offline.exe", "sherpa-onnx-offline"}, false))
    if (exists(c)) return c;
  return "";
}

// Looks only at which files are present, not at their content. Zipformer needs all three networks;
// paraformer is content with either the int8 or the plain model.
Status validateSherpaModel(const std::string& dir, const std::string& type) {
  if (!fileExists(joinPath(dir, "tokens.txt"))) return Status(Error("tokens.txt 缺失"));
  if (type == "zipformer") {
    for (const char* f : {"encoder.onnx", "decoder.onnx", "joiner.onnx"})
      if (!fileExists(joinPath(dir, f))) return Status(Error(std::string(f) + " 缺失"));
    return Status::OK();
  }
  if (type == "paraformer") {
    if (!fileExists(joinPath(dir, "model.int8.onnx")) && !fileExists(joinPath(dir, "model.onnx")))
      return Status(Error("paraformer 模型 .onnx 文件缺失"));
    return Status::OK();
  }
  return Status(Error("不支持的模型类型"));
}

Result<SherpaModel> findSherpaOnnxModel() {
  // Gives the order program/sherpa-onnx-models, program/bin, working directory/sherpa-onnx-models,
  // working directory/bin; the first complete model ends the search.
  for (const auto& base : programBases()) {
    for (const char* sub : {"sherpa-onnx-models", "bin"}) {
      if (auto m = probeFolder(joinPath(base, sub))) return *m;
    }
  }
  return Error(kNoModel);
}

Status extractAudioForAsr(const ContextPtr& ctx, const std::string& ffmpegPath, const std::string& videoPath,
                          const std::string& wavPath) {
  const auto input = ffmpegInputPath(videoPath);
  if (!input) return Status(Error("视频文件不存在: " + videoPath));
  ProcessOptions o;
  // Falls back to the bare name when the given path does not exist. The output is 16 kHz mono
  // 16-bit PCM, 32000 bytes for each second, and -nostdin keeps ffmpeg from waiting for or eating
  // console input.
  o.argv = {exists(ffmpegPath) ? ffmpegPath : "ffmpeg", "-nostdin", "-y", "-i", input->arg, "-vn", "-ac", "1",
            "-ar", "16000", "-sample_fmt", "s16", "-acodec", "pcm_s16le", ffmpegFilePath(wavPath)};
  o.ctx = ctx;
  o.captureLimit = 4u << 20;
  auto r = runProcess(o);
  // Written while the input is held: its descriptor path in the tool's output reads as the video's.
  if (!r.ok()) {
    return Status(Error::withCause(shownText("ffmpeg 执行失败: " + r.describe() + ", output: " + r.out + r.err), r.toError()));
  }
  struct stat st {};
  // A good exit status alone is not taken as proof: the caller is told of success only when the
  // file can be found.
  if (::stat(wavPath.c_str(), &st) != 0) {
    return Status(Error("输出 WAV 文件未生成: stat " + wavPath + ": " + errnoText(errno)));
  }
  return Status::OK();
}

Result<std::vector<std::string>> splitAudioIntoChunks(const ContextPtr& ctx, const std::string& wavPath,
                                                      const std::string& dir, int seconds) {
  const std::string ff = findFFmpeg();
  ProcessOptions o;
  // "-c copy" cuts without re-encoding, so the pieces keep the sample format of the source. With
  // 60 seconds, a file of 150 becomes pieces of about 60, 60 and 30.
  o.argv = {exists(ff) ? ff : "ffmpeg", "-nostdin", "-y", "-i", ffmpegFilePath(wavPath), "-f", "segment", "-segment_time",
            std::to_string(seconds), "-c", "copy", patternPath(dir, "chunk_%03d.wav")};
  o.ctx = ctx;
  o.captureStdout = false;
  o.captureLimit = 4u << 20;
  auto r = runProcess(o);
  if (!r.ok()) return Error::withCause(shownText("ffmpeg 分段失败: " + r.describe() + ", stderr: " + r.err), r.toError());
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".wav") == 0) names.push_back(n);
  }
  // The zero-padded numbers make name order time order, up to chunk_999; the joined transcript
  // relies on it.
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(joinPath(dir, n));
  return out;
}

Result<std::string> runSherpaOnce(const ContextPtr& ctx, const std::string& program,
                                  const std::vector<std::string>& args, const std::string& wavPath) {
  ProcessOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // The sound file goes last, after all options, as the recogniser takes it as a positional
  // argument.
  o.argv.push_back(wavPath);
  o.ctx = ctx;
  o.captureLimit = 16u << 20;
  auto r = runProcess(o);
  if (!r.ok()) return Error::withCause(shownText("sherpa-onnx 执行失败: " + r.describe() + ", stderr: " + r.err), r.toError());
  return parseSherpaOnnxOutput(r.out);
}

Result<std::string> makeTempFolder(const std::string& base, const std::string& prefix) {
  std::string tmpl = joinPath(base, prefix + "XXXXXX");
  // mkdtemp overwrites the six X in place, so `tmpl` holds the real name afterwards. Removing the
  // folder is up to the caller.
  if (::mkdtemp(tmpl.data()) == nullptr) return Error("mkdtemp " + tmpl + ": " + errnoText(errno));
  return tmpl;
}

Result<std::string> runSherpaOnnxOffline(const ContextPtr& ctx, const std::string& program, const std::string& modelDir,
                                         const std::string& modelType, const RecogniseProgress& progress,
                                         const std::string& wavPath, const std::string& piecesBase) {
  auto model = prepareAsciiModel(modelDir, modelType);
  if (!model.ok()) return Error::wrap("准备模型缓存失败: ", model.error());
  auto wav = prepareAsciiWav(wavPath);
  if (!wav.ok()) return Error::wrap("准备 WAV 缓存失败: ", wav.error());
  // Runs on each return below, the sound's cleanup before the model's. Both functions must be
  // callable: an empty std::function would throw out of the destructor and end the program.
  struct Cleanup {
    std::function<void()> a, b;
    ~Cleanup() {
      b();
      a();
    }
  } cleanup{model->cleanup, wav->cleanup};
  const std::string dir = model->path;
  const std::string tokens = joinPath(dir, "tokens.txt");
  if (!exists(tokens)) return Error("tokens.txt 不存在: stat " + tokens + ": " + errnoText(ENOENT));
  if (!exists(wav->path)) return Error("WAV 文件不存在: stat " + wav->path + ": " + errnoText(ENOENT));
  std::vector<std::string> args = {"--tokens=" + tokens, "--num-threads=4", "--provider=cpu",
                                   "--decoding-method=greedy_search", "--debug=False"};
  if (modelType == "zipformer") {
    for (const char* part : {"encoder", "decoder", "joiner"}) {
      const std::string f = joinPath(dir, std::string(part) + ".onnx");
      if (!exists(f)) return Error("zipformer 模型文件缺失: " + f);
      args.push_back("--" + std::string(part) + "=" + f);
    }
  } else if (modelType == "paraformer") {
    const std::string i8 = joinPath(dir, "model.int8.onnx"), plain = joinPath(dir, "model.onnx");
    // The int8 model is preferred when both are there.
    if (exists(i8)) args.push_back("--paraformer=" + i8);
    else if (exists(plain)) args.push_back("--paraformer=" + plain);
    else return Error("paraformer 模型文件不存在（model.int8.onnx / model.onnx）");
  } else {
    return Error("不支持的模型类型: " + modelType);
  }

  const int pieceSeconds = speechLimits().pieceSeconds;
  const double length = getWavDuration(wav->path);
  // A file exactly as long as one piece is still recognised whole; only longer ones are split.
  if (length <= pieceSeconds) {
    progress("语音识别中", 0.5);
    auto text = runSherpaOnce(ctx, program, args, wav->path);
    if (!text.ok()) return text.error();
    progress("识别完成", 1);
    return text;
  }
  progress("分段中（音频 " + formatFixed(length, 0) + " 秒）", 0);
  auto pieces = makeTempFolder(piecesBase, "quimbrel-asr-chunks-");
  if (!pieces.ok()) return Error::wrap("创建分段目录失败: ", pieces.error());
  // Declared after `cleanup`, so the pieces are deleted before the prepared sound they were cut
  // from. The error_code form keeps remove_all from throwing in a destructor over file system
  // errors.
  struct RemoveAll {
    std::string p;
    ~RemoveAll() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removePieces{*pieces};
  auto chunks = splitAudioIntoChunks(ctx, wav->path, *pieces, pieceSeconds);
  if (!chunks.ok()) return Error::wrap("音频分段失败: ", chunks.error());
  // When splitting succeeds but leaves no pieces, the whole file is recognised in one go instead.
  if (chunks->empty()) return runSherpaOnce(ctx, program, args, wav->path);
  std::string joined;
  std::size_t failed = 0;
  std::optional<Error> lastFailure;
  const std::size_t n = chunks->size();
  for (std::size_t i = 0; i < n; ++i) {
    // Checked before each piece so that a cancelled run starts no further process. The same check
    // after a failure reports the cancellation itself instead of counting it as a failed piece.
    if (ctx && ctx->done()) return *ctx->err();
    // The share counts finished pieces: with 4 pieces it goes 0, 0.25, 0.5, 0.75, and reaches 1
    // only after the loop.
    progress("识别中 " + std::to_string(i + 1) + "/" + std::to_string(n) + " 段",
             static_cast<double>(i) / static_cast<double>(n));
    auto text = runSherpaOnce(ctx, program, args, (*chunks)[i]);
    if (!text.ok()) {
      if (ctx && ctx->done()) return *ctx->err();
      ++failed;
      lastFailure = text.error();
      continue;
    }
    // Silent pieces leave no blank line: "a", "" and "b" join to "a" and "b" on two lines.
    if (trimCopy(*text).empty()) continue;
    if (!joined.empty()) joined += '\n';
    joined += *text;
  }
  // Every piece failing is a failed recognition, not an empty transcript.
  if (failed == n) {
    // n is at least 1 here, so lastFailure has been set. If 2 of 3 pieces fail, the text of the
    // third is returned as a success.
    return Error::withCause("全部 " + std::to_string(n) + " 段识别失败: " + lastFailure->message(), *lastFailure);
  }
  progress("识别完成", 1);
  return joined;
}

}  // namespace q
