// Scene boundaries for one analysis piece, found locally from sampled frames.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/work_record.h"
#include "core/error.h"
#include "media/ffmpeg_paths.h"
#include "media/scenes.h"

namespace q {

// "scene-samples-<tag>-XXXXXX": the frames a piece's scene split samples, in the system's
// temporary folder.
inline const WorkShape kSceneSamplesWork{"scene-samples", WorkShape::At::TempFolder, "scene-samples-", "",
                                         WorkItem::Folder};

std::string DetectScenesInSegment(const std::string& code, int pieceIndex, const std::string& token,
                                  const std::string& apiBase);

// How the neighbouring sample frames are compared: all pairs in one ffmpeg run (the frame
// sequence against itself shifted by one), or one ffmpeg run per pair.
enum class SsimMode { Batch, Pairwise };

// SSIM of frames l-1 and l for l = 1 .. n-1 (entry l-1), none where no value came out. In
// batch mode any pair the batch run does not answer cleanly is measured on its own.
std::vector<std::optional<double>> neighbourSimilarities(const std::vector<std::string>& frames, SsimMode mode,
                                                         const ContextPtr& ctx);
// One pair.
std::optional<double> frameSimilarity(const std::string& a, const std::string& b, const ContextPtr& ctx);

// The scene list of a piece from its cut times (seconds of the clip), its end (none: no end),
// the piece's start in the film and its index; the 30-second merge included.
std::vector<SceneSegment> segmentScenes(const std::vector<double>& cuts, std::optional<double> end, double pieceStart,
                                        int pieceIndex);

// Steps after the clip is in hand: its length, the sample frames, the comparisons, the scene list
// (or the piece itself as one scene, with the back end's times). Errors are the answer's texts.
Result<std::vector<SceneSegment>> splitPieceClip(const std::string& clip, double pieceStart, int pieceIndex,
                                                 const std::string& startText, const std::string& endText,
                                                 const ContextPtr& ctx, SsimMode mode);
// The same of a clip already opened for the tools (a project's piece, through its place): its
// argument lives as long as `clip`, which outlives every run here.
Result<std::vector<SceneSegment>> splitPieceClip(const FfmpegInput& clip, double pieceStart, int pieceIndex,
                                                 const std::string& startText, const std::string& endText,
                                                 const ContextPtr& ctx, SsimMode mode);

// Options for the benchmark and tests.
struct SegmentSplitOptions {
  SsimMode mode = SsimMode::Batch;
};
std::string DetectScenesInSegment(const std::string& code, int pieceIndex, const std::string& token,
                                  const std::string& apiBase, const SegmentSplitOptions& opt);

}  // namespace q
