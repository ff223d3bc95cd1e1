// The finishing steps of the exports: filter graphs in script files, film-sound intervals and
// the music's ducking expression, the output parameters, the one run that makes the clip's
// sound with the music mixed in, and the join of the pieces' pictures by stream copy.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/beneath.h"
#include "core/context.h"
#include "core/error.h"
#include "core/work_record.h"
#include "core/files.h"
#include "media/ffmpeg_paths.h"

namespace q {

using DuckInterval = std::pair<double, double>;

// A filter script for one run: <folder>/vf_<ns>.txt, else a recorded temporary
// "fffilter_<tag>-XXXXXX.txt" of the system's; removed when it goes.
class FilterScript {
 public:
  FilterScript() = default;
  ~FilterScript();
  FilterScript(FilterScript&& o) noexcept;
  FilterScript& operator=(FilterScript&&) = delete;
  const std::string& path() const { return path_; }

 private:
  friend Result<FilterScript> writeFilterScript(const std::string& folder, const std::string& graph);
  std::string path_;
  WorkRecord record_;
  bool own_ = false;  // a file of the folder, not a recorded temporary
};
Result<FilterScript> writeFilterScript(const std::string& folder, const std::string& graph);

std::vector<DuckInterval> mergeDuckIntervals(std::vector<DuckInterval> intervals);
std::string bgmDuckVolumeExpr(const std::vector<DuckInterval>& merged, double start, double end, double volume);

struct clipExportOutputParams {
  std::string resolution;  // "source", "2160p", "1080p", "720p", "480p"
  std::string bitrate;     // "auto" or an ffmpeg rate
  int fps = 0;
  std::string encoder;     // "h264" or "hevc"
  int crf = 0;
  // Empty texts as their defaults.
  void fillDefaults();
  bool isDefault() const;
  // 2160 ... 480, or 0 for "source" and any other value.
  int targetHeight() const;
};

// The picture encoder's arguments of the finished clip; with default parameters the pieces'
// own encoding (libx264 veryfast, crf 20).
std::vector<std::string> outputVideoCodecArgs(const clipExportOutputParams& p);

// Whether ffmpeg can encode with these parameters (a one-frame trial run).
Status tryOutputParams(const ContextPtr& ctx, const std::string& ffmpeg, const clipExportOutputParams& p);

struct clipExportBgmTrack {
  std::string clipId;
  std::string audio;
  int volume = 0;
  double startSec = 0;
  double endSec = 0;
};

// One track's filter: its input's label, length, delay and ducking, labelled `label`.
std::string bgmTrackFilter(int input, const clipExportBgmTrack& track, const std::vector<DuckInterval>& merged,
                           const std::string& label);

// A concat list naming the files relative to the list's folder (they all lie in it). With
// `seconds` (one a file), each file's exact length is written too: otherwise the demuxer places
// the next file at the container's length, rounded up to the millisecond, and a clip of a
// thousand pieces runs a second ahead of its sound.
std::string concatListText(const std::vector<std::string>& files, const std::vector<double>& seconds = {});
// That list made in the opened folder `folder` (where the files lie) under a name nobody can
// guess, so no link can be waiting at it (core/files.h: NewFile). ffmpeg is given its path(); it
// goes with the object.
Result<NewFile> writeConcatList(const BeneathPath& folder, const std::vector<std::string>& files,
                                const std::vector<double>& seconds = {});

// One shot's sound for a run: its inputs (numbered from the first free input index given) and
// the graph that ends in the label given; `held` are the files the inputs name, open until the run
// has ended.
struct ShotSound {
  std::vector<std::string> inputs;
  std::string graph;
  int inputCount = 0;
  std::vector<FfmpegInput> held;
};

// The clip's sound: every shot's sound joined, the music mixed in, encoded once. Shots are joined
// in runs of a bounded number of inputs (each run's sound kept as PCM), then the runs, so neither
// the descriptors a run opens nor its command line grow with the number of shots.
struct SoundRequest {
  std::string ffmpeg;
  BeneathPath work;  // the opened work folder: scripts, the runs' parts and their list
  std::size_t shots = 0;
  std::function<Result<ShotSound>(std::size_t shot, int firstInput, const std::string& label)> shotSound;
  // Music files of the project with their tracks, already placed on the clip's timeline; opened
  // for the run that mixes them.
  std::vector<std::pair<BeneathPath, clipExportBgmTrack>> music;
  std::vector<DuckInterval> merged;
  std::string output;
  std::size_t shotsPerRun = 0;  // 0: from the open-file limit
};

Status renderSound(const ContextPtr& ctx, const SoundRequest& req);
// How many shots one sound run joins under the process's open-file limit.
std::size_t soundShotsPerRun();

struct JoinRequest {
  std::string ffmpeg;
  BeneathPath work;                      // the opened work folder
  std::vector<std::string> videoPieces;  // in order, all in `work`
  std::vector<double> pieceSeconds;      // each piece's exact length
  std::string sound;
  std::vector<std::string> muxVideoArgs;  // e.g. the hevc tag
  std::string output;
  std::string jobId;  // names the temporary output, which lies beside `output`
};

// The montage's join: one piece is copied byte for byte; more are each re-encoded to MPEG-TS in
// the first piece's folder (every piece needs a sound stream) and joined by stream copy.
Status concatSegments(const ContextPtr& ctx, const std::string& ffmpeg, const std::vector<std::string>& pieces,
                      const std::string& output);

// Joins the pieces' pictures by stream copy with the sound into `output` (written under a
// temporary name of the job's own, renamed on success).
Status joinPieces(const ContextPtr& ctx, const JoinRequest& req);

}  // namespace q
