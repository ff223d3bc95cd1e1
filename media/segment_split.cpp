#include "media/segment_split.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/numbers.h"
#include "media/ffmpeg_paths.h"
#include "media/limits.h"
#include "media/output_parsers.h"
#include "media/place_output.h"
#include "media/project_film.h"
#include "shell/paths.h"
#include "shell/projects.h"
#include "media/run.h"
#include "media/timetext.h"
#include "media/tools.h"
#include "shell/backend.h"

namespace q {

namespace fs = std::filesystem;

namespace {

constexpr double kSampleStep = 3.0;

std::chrono::milliseconds remaining(const ContextPtr& ctx) {
  auto left = ctx ? ctx->remaining() : std::nullopt;
  return left ? std::max(left.value(), std::chrono::milliseconds(1)) : mediaLimits().segmentJob;
}

}  // namespace

std::optional<double> frameSimilarity(const std::string& a, const std::string& b, const ContextPtr& ctx) {
  const auto first = ffmpegInputPath(a), second = ffmpegInputPath(b);
  if (!first || !second) return std::nullopt;
  auto r = runTool(
      {findFFmpeg(), "-i", first->arg, "-i", second->arg, "-lavfi", "[0:v][1:v]ssim", "-f", "null", "-"},
      remaining(ctx), ctx, false, true);
  if (!r.ok()) return std::nullopt;
  return parseSsimSummary(r.err);
}

std::vector<std::optional<double>> neighbourSimilarities(const std::vector<std::string>& frames, SsimMode mode,
                                                         const ContextPtr& ctx) {
  const std::size_t pairs = frames.size() < 2 ? 0 : frames.size() - 1;
  std::vector<std::optional<double>> out(pairs);
  if (pairs == 0) return out;
  std::vector<char> answered(pairs, 0);
  if (mode == SsimMode::Batch) {
    // The frames are frame_0001.png ... in one folder with no gaps: the sequence from the first
    // against the sequence from the second pairs frame l-1 with frame l, in the filter's own
    // per-frame statistics (the same numbers a run per pair prints).
    const fs::path dir = fs::path(frames.front()).parent_path();
    const std::string pattern = ffmpegSequencePattern(dir.string(), "frame_%04d.png");
    bool contiguous = true;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (fs::path(frames[i]).filename().string() != "frame_" + formatPadded(static_cast<std::int64_t>(i) + 1, 4) + ".png")
        contiguous = false;
    }
    if (contiguous) {
      auto r = runTool({findFFmpeg(), "-v", "error", "-framerate", "1", "-start_number", "1", "-i", pattern,
                        "-framerate", "1", "-start_number", "2", "-i", pattern, "-lavfi",
                        "[0:v][1:v]ssim=stats_file=-:shortest=1", "-f", "null", "-"},
                       remaining(ctx), ctx, true, true);
      // Any complaint (a frame that would not decode shifts the pairing) discards the batch.
      if (r.ok() && trimAscii(r.err).empty()) {
        auto values = parseSsimStats(r.out, pairs);
        for (std::size_t i = 0; i < pairs; ++i) {
          if (!values[i]) continue;
          out[i] = values[i];
          answered[i] = 1;
        }
      }
    }
  }
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < pairs; ++i) {
    if (!answered[i]) rest.push_back(i);
  }
  if (ctx && ctx->done()) return out;
  parallelFor(rest.size(), mode == SsimMode::Batch ? mediaWorkers() : 1, [&](std::size_t k) {
    const std::size_t i = rest[k];
    out[i] = frameSimilarity(frames[i], frames[i + 1], ctx);
  });
  return out;
}

std::vector<SceneSegment> segmentScenes(const std::vector<double>& cutsIn, std::optional<double> end,
                                        double pieceStart, int pieceIndex) {
  std::vector<double> bounds{0};
  std::vector<double> cuts = cutsIn;
  std::sort(cuts.begin(), cuts.end());
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  if (end) bounds.push_back(*end);

  std::vector<SceneSegment> scenes;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    if (!(bounds[i] < bounds[i + 1])) continue;
    SceneSegment s;
    s.Index = static_cast<int>(i);
    s.SegmentIndex = pieceIndex;
    s.LocalSceneIndex = static_cast<int>(scenes.size());
    s.Start = formatSeconds(bounds[i] + pieceStart);
    s.End = formatSeconds(bounds[i + 1] + pieceStart);
    s.Duration = formatSeconds(bounds[i + 1] - bounds[i]);
    scenes.push_back(std::move(s));
  }
  if (scenes.size() >= 2) {
    std::vector<SceneSegment> kept{scenes.front()};
    for (std::size_t i = 1; i < scenes.size(); ++i) {
      if (parseTimeToSeconds(scenes[i].Duration) < 30) {
        auto& last = kept.back();
        last.End = scenes[i].End;
        last.Duration = formatSeconds(parseTimeToSeconds(last.End) - parseTimeToSeconds(last.Start));
      } else {
        kept.push_back(scenes[i]);
      }
    }
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i].LocalSceneIndex = static_cast<int>(i);
    scenes = std::move(kept);
  }
  return scenes;
}

Result<std::vector<SceneSegment>> splitPieceClip(const std::string& clip, double pieceStart, int pieceIndex,
                                                 const std::string& startText, const std::string& endText,
                                                 const ContextPtr& ctx, SsimMode mode) {
  const auto input = filmInput(clip, "段落切片不存在或不是普通文件: " + clip);
  if (!input.ok()) return input.error();
  return splitPieceClip(*input, pieceStart, pieceIndex, startText, endText, ctx, mode);
}

Result<std::vector<SceneSegment>> splitPieceClip(const FfmpegInput& clip, double pieceStart, int pieceIndex,
                                                 const std::string& startText, const std::string& endText,
                                                 const ContextPtr& ctx, SsimMode mode) {
  const FfmpegInput* input = &clip;
  std::error_code ec;
  double clipDuration = 0;
  {
    auto r = runTool({findFFprobe(), "-v", "error", "-show_entries", "format=duration", "-of",
                      "default=noprint_wrappers=1:nokey=1", input->arg},
                     remaining(ctx), ctx);
    if (r.ok()) {
      auto v = parseDouble(trimAscii(r.out));
      if (v && std::isfinite(*v)) clipDuration = *v;
    }
  }

  // The sample folder lies where no start-up sweep looks: made and recorded, and gone with its
  // record when the call leaves.
  auto samples = makeTempWork(kSceneSamplesWork);
  if (!samples.ok()) return Error("创建临时目录失败: " + samples.error().message());
  const std::string tmpl = samples->path().string();
  {
    auto r = runTool({findFFmpeg(), "-v", "error", "-i", input->arg, "-vf",
                      "fps=" + formatFixed(1.0 / kSampleStep, 4) + ",scale=320:-1", "-q:v", "2",
                      ffmpegSequencePattern(tmpl, "frame_%04d.png")},
                     remaining(ctx), ctx, false, true);
    if (!r.ok()) return Error("采样帧提取失败: " + r.describe());
  }
  std::vector<std::string> frames;
  for (const auto& e : fs::directory_iterator(tmpl, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".png") == 0) frames.push_back(e.path().string());
  }
  std::sort(frames.begin(), frames.end());

  const auto sims = neighbourSimilarities(frames, mode, ctx);
  std::vector<double> cuts;
  for (std::size_t l = 1; l < frames.size(); ++l) {
    const auto& v = sims[l - 1];
    if (v && *v < 0.6) cuts.push_back(static_cast<double>(l) * kSampleStep);
  }
  std::optional<double> end;
  if (clipDuration > 0) {
    end = clipDuration;
  } else if (!frames.empty()) {
    end = static_cast<double>(frames.size()) * kSampleStep;
  }
  auto scenes = segmentScenes(cuts, end, pieceStart, pieceIndex);
  if (scenes.empty()) {
    SceneSegment s;
    s.SegmentIndex = pieceIndex;
    s.Start = startText;
    s.End = endText;
    s.Duration = formatSeconds(std::max(0.0, parseTimeToSeconds(endText) - pieceStart));
    scenes.push_back(std::move(s));
  }
  return scenes;
}

std::string DetectScenesInSegment(const std::string& code, int pieceIndex, const std::string& token,
                                  const std::string& apiBase) {
  return DetectScenesInSegment(code, pieceIndex, token, apiBase, SegmentSplitOptions{});
}

std::string DetectScenesInSegment(const std::string& code, int pieceIndex, const std::string& token,
                                  const std::string& apiBase, const SegmentSplitOptions& opt) {
  json result{{"success", false}, {"scenes", json::array()}, {"segment_index", pieceIndex}, {"error", ""}};
  auto fail = [&](const std::string& why) {
    result["error"] = why;
    return dumpJson(result);
  };
  // The code names a folder under the projects folder.
  if (!isValidProjectCode(code)) return fail("无效的项目编码");

  // The answer needs the back end: each look-up waits only as long as the limit allows.
  const LookupWait wait{mediaLimits().backendLookup, nullptr};
  auto named = lookupFilmPath(code, token, apiBase, wait);
  if (!named.ok()) return fail("获取原始视频路径失败: " + named.error().message());
  const std::string film = *named;
  if (film.empty()) return fail("获取原始视频路径失败（请先在桌面端设置原始视频路径）");
  // A path from the back end must be an absolute path of an existing regular file before a tool gets it.
  const std::string missing = "原始视频文件不存在或不是普通文件: " + film;
  const auto input = fs::path(film).is_absolute() ? filmInput(film, missing) : Result<FfmpegInput>(Error(missing));
  if (!input.ok()) return fail(input.error().message());

  auto piece = lookupPieceTimes(code, pieceIndex, token, apiBase, wait);
  if (!piece.ok()) return fail("查询段落 " + std::to_string(pieceIndex) + " 失败: " + piece.error().message());
  if (!*piece) return fail("查询段落 " + std::to_string(pieceIndex) + " 失败: 段落不存在");
  const PieceTimes times = **piece;
  const double pieceStart = parseTimeToSeconds(times.start);

  // Every tool run from here on, the cut included, is bounded by the job's limit.
  auto [ctx, cancel] = withTimeout(background(), mediaLimits().segmentJob);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  // The chunk folder and its clips are reached through the project folder's descriptors: a
  // linked "chunk" is refused, and one swapped in meanwhile leads nowhere.
  const std::string number = formatPadded(pieceIndex, 3);
  auto kept = projectPlaceOf(code, fs::path("chunk") / ("chunk_" + number + ".mp4"));
  // No projects folder yet holds no clip either.
  if (!kept.ok() && !kept.error().is(ErrorKind::NotFound)) return fail("读取段落切片失败: " + kept.error().message());
  std::optional<BeneathPath> chunkDir;
  std::optional<PendingOutput> cut;  // this job's own cut, removed when it ends
  // The piece as the tools read it, opened through its folder held open (a link, FIFO or device
  // at its name is refused); held until the last run that names it has ended.
  std::optional<FfmpegInput> clip;
  if (kept.ok() && kept->exists()) {
    auto opened = ffmpegInputPath(*kept);
    if (!opened.ok()) return fail("读取段落切片失败: " + opened.error().message());
    clip = std::move(*opened);
  } else {
    auto dir = projectPlaceOf(code, "chunk", MakeFolders::All);
    if (!dir.ok()) return fail("创建段落切片失败: " + dir.error().message());
    chunkDir = std::move(*dir);
    cut.emplace(*chunkDir, "chunk_" + number + "_ffmpeg_scene.mp4");
    // ffmpeg gets the seconds the times were read as: it refuses some texts the back end writes.
    auto r = runTool({findFFmpeg(), "-y", "-ss", formatFixed(pieceStart, 3), "-to",
                      formatFixed(parseTimeToSeconds(times.end), 3), "-i", input->arg, "-c", "copy",
                      ffmpegFilePath(cut->path())},
                     remaining(ctx), ctx, false, true);
    if (!r.ok()) return fail("创建段落切片失败: " + r.describe() + ", ffmpeg: " + shownText(r.err));
    auto made = chunkDir->below(cut->path().filename());
    auto opened = made.ok() ? ffmpegInputPath(*made) : Result<FfmpegInput>(made.error());
    if (!opened.ok()) return fail("创建段落切片失败: " + opened.error().message());
    clip = std::move(*opened);
  }
  auto scenes = splitPieceClip(*clip, pieceStart, pieceIndex, times.start, times.end, ctx, opt.mode);
  if (!scenes.ok()) return fail(shownText(scenes.error().message()));
  result["success"] = true;
  result["totalScenes"] = scenes->size();
  return answerWithScenes(result, "scenes", *scenes);
}

}  // namespace q
