/*
 * Keeps the state and checks that export jobs share, from reading a request to judging the
 * finished file. A job goes through a fixed order: claim the output, emit the start event,
 * register its cancel function, run on a detached thread, then unregister before the last event.
 * The cancel functions and the claimed outputs live in app.exportJobs under cropMu, and
 * unregisterExportJob releases both for one id. Requests are read through RequestReader, which
 * hands back defaults for bad fields, so its error state has to be checked after reading.
 */
#include "export/job_common.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <system_error>
#include <thread>

#include "core/files.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/time_text.h"
#include "export/clip_export.h"
#include "export/limits.h"
#include "media/ffmpeg_paths.h"
#include "shell/app.h"

namespace q {

namespace fs = std::filesystem;

ExportLimits& exportLimits() {
  static ExportLimits limits;
  return limits;
}

int clipPoolSize(int pieces) {
  int n = exportLimits().poolSize;
  if (n <= 0) {
    // Each encoder already runs threads of its own; a few at once fill the gaps between them.
    const unsigned cpus = std::thread::hardware_concurrency();
    n = cpus >= 8 ? 4 : (cpus >= 4 ? 2 : 1);
  }
  if (n > pieces) n = pieces;
  return n < 1 ? 1 : n;
}

int clipEncoderThreads(int pieces) {
  // Zero is a setting of its own, the encoder's choice; only a negative value asks for the
  // calculation below.
  if (exportLimits().encoderThreads >= 0) return exportLimits().encoderThreads;
  const int pool = clipPoolSize(pieces);
  if (pool <= 1) return 0;
  // The pool shares the CPUs: a few threads per encoder keep them busy with less memory.
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  // One and a half threads per CPU, shared out and rounded up: 8 CPUs and a pool of 4 give (12 +
  // 3) / 4 = 3.
  return std::max(2, (cpus * 3 / 2 + pool - 1) / pool);
}

namespace {

std::string outOfRange(const std::string& what, const char* field, const std::string& range, const std::string& value) {
  return (what.empty() ? std::string() : what + "的 ") + field + " " + range + ": " + value;
}

}  // namespace

std::optional<std::string> mediaTimeError(const std::string& what, const char* field, double v) {
  if (isWithinBounds(v, kMaxMediaSeconds)) return std::nullopt;
  return outOfRange(what, field, "超出范围", formatShortest(v));
}

std::optional<std::string> filmTimeError(const std::string& what, const char* field, double v, double filmLength) {
  if (auto e = mediaTimeError(what, field, v)) return e;
  // A film length of 0 or NaN counts as unknown and skips this check.
  if (!(filmLength > 0) || v <= filmLength + kFilmEndSlack) return std::nullopt;
  return outOfRange(what, field, "超出源视频时长 " + f3(filmLength) + " 秒", formatShortest(v));
}

std::optional<std::string> frameRateError(const char* field, int fps) {
  if (fps >= 0 && fps <= kMaxFrameRate) return std::nullopt;
  return outOfRange("", field, "超出范围", std::to_string(fps));
}

std::string newCropJobId() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return "crop-" + std::to_string(ns) + "-" + std::to_string(::getpid());
}

// Different names can come out alike: "a b" and "a/b" both give "a_b".
std::string sanitizeFilename(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '\\' || c == '/' || c == ':' || c == ' ') c = '_';
  }
  return out;
}

void registerExportJob(App& app, const std::string& id, CancelFunc cancel) {
  std::lock_guard<std::mutex> lk(app.exportJobs.cropMu);
  app.exportJobs.cropCancels[id] = std::move(cancel);
}

void unregisterExportJob(App& app, const std::string& id) {
  std::lock_guard<std::mutex> lk(app.exportJobs.cropMu);
  app.exportJobs.cropCancels.erase(id);
  auto& held = app.exportJobs.runningOutputs;
  for (auto it = held.begin(); it != held.end();) it = it->second == id ? held.erase(it) : std::next(it);
}

namespace {

// The absolute path with links in its existing part resolved and "." and ".." folded.
std::string outputKey(const std::string& path) {
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) abs = path;
  fs::path canon = fs::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canon).string();
}

}  // namespace

bool claimExportOutput(App& app, const std::string& output, const std::string& id) {
  const std::string key = outputKey(output);
  // Looking and claiming happen under one lock; otherwise two jobs could both find the output
  // free. The caller must give the claim back through unregisterExportJob.
  std::lock_guard<std::mutex> lk(app.exportJobs.cropMu);
  auto& held = app.exportJobs.runningOutputs;
  if (held.count(key)) return false;
  // Another spelling of the same file (a hard link, a linked folder) is the same output.
  for (const auto& [path, owner] : held) {
    if (sameFile(path, output)) return false;
  }
  held[key] = id;
  return true;
}

std::string cancelExportJob(App& app, const std::string& id, const char* notFound, const char* found) {
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> lk(app.exportJobs.cropMu);
    auto it = app.exportJobs.cropCancels.find(id);
    // The function is copied and called after the lock is released, because the job needs the same
    // lock to unregister while this thread waits.
    if (it != app.exportJobs.cropCancels.end()) cancel = it->second;
  }
  if (!cancel) return notFound;
  cancel();
  // The wait gives the job time to end, but the answer is the same whether or not it has.
  std::this_thread::sleep_for(exportLimits().cancelWait);
  return found;
}

json failedEvent(const std::string& id, const std::string& error) {
  return {{"jobId", id}, {"error", error}, {"done", true}, {"failed", true}};
}

json cancelledEvent(const std::string& id) {
  return {{"jobId", id}, {"cancelled", true}, {"progress", 100}, {"done", true}};
}

std::string refuseExportJob(App& app, const char* event, const std::string& error) {
  const std::string id = newCropJobId();
  app.emit(event, failedEvent(id, error));
  return id;
}

std::string startExportJob(App& app, const char* event, const std::string& outputPath, std::size_t total,
                           std::function<void(const ContextPtr& ctx, const std::string& id)> run) {
  const std::string id = newCropJobId();
  if (!claimExportOutput(app, outputPath, id)) return refuseExportJob(app, event, kOutputBusy);
  (void)makeDirs(fs::path(outputPath).parent_path(), 0755);
  app.emit(event, {{"jobId", id},
                   {"progress", 0},
                   {"stage", "start"},
                   {"total", total},
                   {"current", 0},
                   {"startedAt", localTimeText()}});
  auto [ctx, cancel] = withCancel(background());
  // Registered before the thread starts: a quick job could otherwise unregister first and leave a
  // stale entry behind.
  registerExportJob(app, id, cancel);
  try {
    // Once the thread is up, run itself has to end the job, since nothing after it here
    // unregisters the id.
    std::thread([ctx = ctx, id, run = std::move(run)] { run(ctx, id); }).detach();
  } catch (const std::system_error& e) {
    unregisterExportJob(app, id);
    app.emit(event, failedEvent(id, std::string("启动导出任务失败: ") + e.what()));
  }
  return id;
}

void finishExportJob(App& app, const char* event, const ContextPtr& ctx, const std::string& id, json end) {
  // A failure once cancelling was asked is reported as cancelled; a success keeps its own event.
  if (end.value("failed", false) && ctx->done()) end = cancelledEvent(id);
  // Released before the event, so a listener may start a new job on the same output at once.
  unregisterExportJob(app, id);
  app.emit(event, end);
}

std::optional<std::string> finishedOutputError(const std::string& path, double plannedSec, bool wantSound,
                                               bool mayRunLonger) {
  const std::string prefix = "导出文件校验失败: ";
  if (!isRegularFile(path)) return prefix + "输出文件不存在";
  const SourceInfo info = probeSource(path);
  if (!info.hasVideo) return prefix + "没有视频流";
  if (wantSound && !info.hasAudio) return prefix + "没有音频流";
  const double planned = std::max(0.0, plannedSec);
  const double off = info.duration - planned;
  // The slack is 2% of the plan but at least 0.5 s: 0.5 s for a 10 s plan, 1.2 s for 60 s. With
  // mayRunLonger the sign is turned, so only a shortfall counts.
  if ((mayRunLonger ? -off : std::abs(off)) > std::max(0.5, planned * 0.02)) {
    return prefix + "时长 " + f3(info.duration) + " 秒，应为 " + f3(planned) + " 秒";
  }
  return std::nullopt;
}

long long fileSizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool sameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    // Device and inode see through symbolic and hard links; paths are compared only when stat
    // fails for one of the files, such as an output not yet written.
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  std::error_code ec1, ec2;
  const fs::path pa = fs::weakly_canonical(fs::absolute(a), ec1);
  const fs::path pb = fs::weakly_canonical(fs::absolute(b), ec2);
  return !ec1 && !ec2 && pa == pb;
}

// An absent key and an explicit null look the same to the readers, which then return their default
// without an error.
const json* RequestReader::field(const char* key) {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

std::string RequestReader::text(const char* key) {
  const json* v = field(key);
  if (!v) return "";
  if (!v->is_string()) {
    fail(where_ + "\"" + key + "\": 应为文本");
    return "";
  }
  return v->get<std::string>();
}

double RequestReader::number(const char* key) {
  const json* v = field(key);
  if (!v) return 0;
  if (!v->is_number()) {
    fail(where_ + "\"" + key + "\": 应为数字");
    return 0;
  }
  return v->get<double>();
}

int RequestReader::integer(const char* key) {
  const json* v = field(key);
  if (!v) return 0;
  // Unsigned values are tested first because is_number_integer is also true for them, and a huge
  // one could turn negative as int64. 3000000000 falls through to the error, and so does 25.0,
  // which is stored as a float.
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT_MAX)) return static_cast<int>(v->get<std::uint64_t>());
  } else if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= INT_MIN && n <= INT_MAX) return static_cast<int>(n);
  }
  fail(where_ + "\"" + key + "\": 应为整数");
  return 0;
}

bool RequestReader::boolean(const char* key) {
  const json* v = field(key);
  if (!v) return false;
  if (!v->is_boolean()) {
    fail(where_ + "\"" + key + "\": 应为布尔值");
    return false;
  }
  return v->get<bool>();
}

const json& RequestReader::list(const char* key) {
  // Static, since callers get a reference that has to outlive this call.
  static const json empty = json::array();
  const json* v = field(key);
  if (!v) return empty;
  if (!v->is_array()) {
    fail(where_ + "\"" + key + "\": 应为列表");
    return empty;
  }
  return *v;
}

const json& RequestReader::object(const char* key) {
  static const json empty = json::object();
  const json* v = field(key);
  if (!v) return empty;
  if (!v->is_object()) {
    fail(where_ + "\"" + key + "\": 应为对象");
    return empty;
  }
  return *v;
}

Result<json> parseRequestObject(const std::string& text) {
  std::string err;
  auto j = parseJson(text, &err);
  if (!j) return Error(err);
  // Valid JSON of another kind, such as a list, is refused here, so callers can count on an
  // object.
  if (!j->is_object()) return Error("请求应为 JSON 对象");
  return *j;
}

}  // namespace q
