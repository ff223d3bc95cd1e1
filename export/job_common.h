// What the crop, montage and clip jobs share: the job id, the registry of cancel handles, the
// end events, the request readers and the checks every path passes before it reaches ffmpeg.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace q {

class App;

// The audio every shot and pass is brought to before they are joined.
inline constexpr const char* kStereo = "aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo";

// The longest stretch of media a request may name: a day. A time beyond it is garbage, and a
// render of it would fill the disk before any time limit ends it.
inline constexpr double kMaxMediaSeconds = 86400;
// How far past a source film's probed end a cut may reach (its last picture is held).
inline constexpr double kFilmEndSlack = 5;
// The highest frame rate a request may ask for (frames times length is how long a run goes).
inline constexpr int kMaxFrameRate = 240;

// "<what>的 <field> 超出范围: <value>" ("<field> 超出范围: <value>" without `what`) when `v` is
// not a time within [0, kMaxMediaSeconds]; none when it is.
std::optional<std::string> mediaTimeError(const std::string& what, const char* field, double v);
// The same for a time inside a source film of `filmLength` seconds (0: not known, not checked).
std::optional<std::string> filmTimeError(const std::string& what, const char* field, double v, double filmLength);
// "<field> 超出范围: <value>" when a frame rate is outside [0, kMaxFrameRate].
std::optional<std::string> frameRateError(const char* field, int fps);

std::string newCropJobId();

// Replaces "\", "/", ":" and " " by "_"; nothing else changes.
std::string sanitizeFilename(const std::string& name);

// The job's entry in cropCancels for its lifetime; leaving it also frees the output it holds.
void registerExportJob(App& app, const std::string& id, CancelFunc cancel);
void unregisterExportJob(App& app, const std::string& id);

// What a job on an output another running job writes is refused with.
inline constexpr const char* kOutputBusy = "该输出文件正在由另一个导出任务写入，请等待其完成或更换输出路径";
// Holds `output` for job `id` unless a running job holds it or a file that is the same one; the
// check and the hold are one step. True when held for `id`.
bool claimExportOutput(App& app, const std::string& output, const std::string& id);
// The shared cancel rule; `notFound` and `found` are the operation's fixed texts.
std::string cancelExportJob(App& app, const std::string& id, const char* notFound, const char* found);

json failedEvent(const std::string& id, const std::string& error);
json cancelledEvent(const std::string& id);

// A request refused before any job exists: a fresh id whose only event is the failure.
std::string refuseExportJob(App& app, const char* event, const std::string& error);
// A job's start: a fresh id holding the output (refused with kOutputBusy when another job
// writes it), the output's folder made, the "start" event with the shot count, the job
// registered for cancel and `run` on a thread of its own. Answers the id.
std::string startExportJob(App& app, const char* event, const std::string& outputPath, std::size_t total,
                           std::function<void(const ContextPtr& ctx, const std::string& id)> run);
// A job's end: a failure after a cancel reads as the cancel, and the job leaves the registry
// before its last event goes out.
void finishExportJob(App& app, const char* event, const ContextPtr& ctx, const std::string& id, json end);

// "导出文件校验失败: <what>" when the finished file at `path` has no picture, no sound though
// `wantSound`, or a length off `plannedSec` by more than max(0.5 s, 2 %) (only shorter by more
// when `mayRunLonger`); none when it passes.
std::optional<std::string> finishedOutputError(const std::string& path, double plannedSec, bool wantSound,
                                               bool mayRunLonger = false);

// The file's size in bytes; -1 when it cannot be read.
long long fileSizeOf(const std::string& path);


// Is `a` the same file as `b` (both may be missing; compared by identity when both exist)?
bool sameFile(const std::string& a, const std::string& b);

// Reads a request object field by field; the first wrong type is kept as the parse error.
// Integers must be JSON integers within the int range (29.97 is an error, never 29).
class RequestReader {
 public:
  explicit RequestReader(const json& obj, std::string where = "") : obj_(obj), where_(std::move(where)) {}
  std::string text(const char* key);
  double number(const char* key);
  int integer(const char* key);
  bool boolean(const char* key);
  // The field as a list (empty when missing or null); a wrong type is an error.
  const json& list(const char* key);
  const json& object(const char* key);
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Where this reader's fields sit in the request ("" for the request itself).
  const std::string& where() const { return where_; }
  void fail(const std::string& e) {
    if (error_.empty()) error_ = e;
  }

 private:
  const json* field(const char* key);
  const json& obj_;
  std::string where_;
  std::string error_;
};

// The request object of a start operation, or the parser's message.
Result<json> parseRequestObject(const std::string& text);

}  // namespace q
