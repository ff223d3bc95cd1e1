// Whole-film scene detection: the PySceneDetect program when it is there, ffmpeg's scene filter
// otherwise; the scene record the detectors share and the two parsers of the engines' output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace q {

class App;

struct SceneSegment {
  int Index = 0;
  int SegmentIndex = 0;
  int LocalSceneIndex = 0;
  std::string Start;
  std::string End;
  std::string Duration;  // may be empty (table rows whose end is not after their start)

  // Keys "index", "segmentIndex", "localSceneIndex", "start", "end", "duration", in that order.
  ordered_json toJson() const;
  bool operator==(const SceneSegment&) const = default;
};

ordered_json scenesJson(const std::vector<SceneSegment>& scenes);
// `base` (an operation's result, sorted keys) with `key` set to the ordered scene list.
std::string answerWithScenes(const json& base, const std::string& key, const std::vector<SceneSegment>& scenes);

// The table of the "list-scenes" command.
std::vector<SceneSegment> parsePySceneDetectOutput(std::string_view text);
// A progress percentage from one line of PySceneDetect's error output, when the line is one.
std::optional<int> pySceneDetectProgress(std::string_view line);

// Cut times of the showinfo filter ("pts_time:"), in order.
std::vector<double> parseShowInfoCuts(std::string_view text);
// Record i runs from cut i to cut i + 1, the last to `duration`; the stretch before the first
// cut is not a record. An end never lies before its start.
std::vector<SceneSegment> parseFFmpegShowInfo(std::string_view text, double duration);
// The scene list of the ffmpeg engine: like the PySceneDetect engine's it starts at 0 (the
// stretch before the first cut is the first scene; no cut gives the whole film).
std::vector<SceneSegment> ffmpegSceneList(std::string_view text, double duration);

// Page operations.
std::string DetectScenes(App& app, const std::string& videoPath, const std::string& ignored, const std::string& code);
std::string CancelDetectScenes(App& app);

// The engines; `result` holds the pre-filled keys of the answer.
std::string runPySceneDetect(App& app, const std::string& program, const std::string& videoPath,
                             const std::string& code, json result);
std::string runFFmpegSceneDetect(App& app, const std::string& videoPath, const std::string& code, json result);
void emitSceneResult(const App& app, const std::string& code, const std::vector<SceneSegment>& scenes);

}  // namespace q
