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

std::string newCropJobId();

// Replaces "\", "/", ":" and " " by "_"; nothing else changes.
std::string sanitizeFilename(const std::string& name);

// The job's entry in cropCancels for its lifetime.
void registerExportJob(App& app, const std::string& id, CancelFunc cancel);
void unregisterExportJob(App& app, const std::string& id);
// The shared cancel rule; `notFound` and `found` are the operation's fixed texts.
std::string cancelExportJob(App& app, const std::string& id, const char* notFound, const char* found);

json failedEvent(const std::string& id, const std::string& error);
json cancelledEvent(const std::string& id);

// A request refused before any job exists: a fresh id whose only event is the failure.
std::string refuseExportJob(App& app, const char* event, const std::string& error);
// A job's start: a fresh id, the output's folder made, the "start" event with the shot count,
// the job registered for cancel and `run` on a thread of its own. Answers the id.
std::string startExportJob(App& app, const char* event, const std::string& outputPath, std::size_t total,
                           std::function<void(const ContextPtr& ctx, const std::string& id)> run);
// A job's end: a failure after a cancel reads as the cancel, and the job leaves the registry
// before its last event goes out.
void finishExportJob(App& app, const char* event, const ContextPtr& ctx, const std::string& id, json end);

// The file's size in bytes; -1 when it cannot be read.
long long fileSizeOf(const std::string& path);

// "...(truncated head)\n" + the last 1500 bytes when the trimmed text is longer.
std::string errorTail(const std::string& stderrText);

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
