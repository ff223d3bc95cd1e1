// What the crop, montage and clip jobs share: the job id, the registry of cancel handles, the
// end events, the request readers and the checks every path passes before it reaches ffmpeg.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace q {

class App;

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
