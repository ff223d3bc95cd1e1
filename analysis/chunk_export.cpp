#include "analysis/chunk_export.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "analysis/limits.h"
#include "analysis/resume_point.h"
#include "analysis/segment.h"
#include "analysis/segment_guard.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/thread_start.h"
#include "media/ffmpeg_paths.h"
#include "media/place_output.h"
#include "media/probe.h"
#include "media/project_film.h"
#include "media/tools.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/paths.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

namespace {

struct SegmentRow {
  int index = 0;
  std::string start, end, duration;
};

void runChunkExport(App& app, const ContextPtr& ctx, const std::string& videoPath, const std::string& code,
                    const std::vector<SegmentRow>& rows) {
  const int total = static_cast<int>(rows.size());
  auto emit = [&](json p) {
    p["code"] = code;
    app.emit("chunk-export-progress", p);
  };
  emit({{"progress", 0}, {"current", 0}, {"total", total}});
  const std::string program = appDir();
  if (program.empty()) return emit({{"error", "获取程序目录失败"}, {"done", true}});
  auto dir = chunkDirOf(code);
  if (!dir.ok()) return emit({{"error", dir.error().message()}, {"done", true}});
  // The pieces made here are the back end's analysed segments: the start-up sweep keeps them.
  int last = -1;
  for (const auto& row : rows) last = std::max(last, row.index);
  raiseResumePoint(code, last + 1);
  const std::string ffmpeg = findFFmpeg();
  if (ffmpeg.empty()) return emit({{"error", "未找到 FFmpeg"}, {"done", true}});
  const auto input = ffmpegInputPath(videoPath);
  int k = 0;
  for (const auto& row : rows) {
    if (ctx->done()) return emit({{"cancelled", true}, {"progress", 100}});
    auto failed = [&](const std::string& why) {
      emit({{"error", "导出分段 " + std::to_string(row.index) + " 失败: " + why}, {"done", true}});
    };
    auto clip = chunkFile(*dir, row.index, ".mp4");
    auto marker = chunkFile(*dir, row.index, ".annotated");
    for (const auto* c : {&clip, &marker})
      if (!c->ok()) return failed(c->error().message());
    // Written beside the clip under this job's own name: a failed cut keeps the old clip.
    PendingOutput tmp(*dir, clip->shown().filename().string());
    ProcessResult r;
    if (input) {
      ProcessOptions o;
      o.argv = {ffmpeg, "-y", "-i", input->arg, "-ss", row.start, "-to", row.end, "-vf",
                "fps=fps=2/1:start_time=0,scale=-2:360", "-b:v", "500k", "-maxrate", "500k", "-bufsize", "1M",
                "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", "-b:a", "64k", "-ac", "2",
                ffmpegFilePath(tmp.path())};
      o.timeout = analysisLimits().toolRun;
      o.captureStdout = false;
      r = runProcess(o);
    } else {
      r.startError = "视频文件不存在: " + videoPath;
    }
    if (!r.ok()) {
      // The half-written clip goes before the end is told: whoever hears it finds no work file.
      tmp.discard();
      return failed(r.describe() + "\n" + toolOutputTail(shownText(r.err)));
    }
    Status moved;
    {
      // The analysis clip of this segment is replaced only while no re-run uses its files.
      auto guard = SegmentGuard::acquire(nullptr, code, row.index);
      moved = tmp.commit();
      // The new clip carries no face boxes.
      if (moved.ok()) (void)atomicWriteFile(*marker, "0", 0644);
    }
    if (!moved.ok()) return failed(moved.error().message() + "\n");
    ++k;
    emit({{"progress", k * 100 / total}, {"current", k}, {"total", total}, {"file", clip->shown().filename().string()}});
  }
  emit({{"progress", 100}, {"current", k}, {"total", total}, {"done", true}});
}

}  // namespace

std::string ExportVideoChunks(App& app, const std::string& videoPath, const std::string& projectCode,
                              const std::string& token, const std::string& apiBase) {
  json out = {{"success", false}, {"error", ""}};
  if (!isValidProjectCode(projectCode)) {
    out["error"] = "无效的项目编码";
    return dumpJson(out);
  }
  // Pieces of a file without a picture would be sound only: refused before anything is cut.
  if (auto film = probePicture(videoPath); !film.ok() && isNoPicture(film.error())) {
    out["error"] = kNoPictureMessage;
    return dumpJson(out);
  }
  // The answer needs the segment list: the back end is waited for at most the look-up's limit.
  auto r = backendGet(apiBase, token, "/desktop/video/analysis/segments?project_code=" + escapeQueryValue(projectCode),
                      LookupWait{analysisLimits().lookupRequest, nullptr});
  if (!r.ok() || !jsonBool(*r, "success")) {
    const bool silent = !r.ok() && r.error().is(ErrorKind::Timeout);
    out["error"] = silent ? "获取段落数据失败: " + r.error().message() : std::string("获取段落数据失败");
    return dumpJson(out);
  }
  std::vector<SegmentRow> rows;
  const json& d = r->contains("data") ? (*r)["data"] : json();
  if (d.is_object() && d.contains("segments") && d["segments"].is_array())
    for (const auto& s : d["segments"]) {
      if (!s.is_object()) continue;
      rows.push_back({static_cast<int>(intVal(s, "index")), jsonString(s, "start_time"), jsonString(s, "end_time"),
                      jsonString(s, "duration")});
    }
  if (rows.empty()) {
    out["error"] = "没有分段数据，请先执行分段分析";
    return dumpJson(out);
  }
  auto [ctx, cancel] = withCancel(background());
  {
    std::lock_guard<std::mutex> lk(app.analysis.chunkMu);
    app.analysis.chunkCancel = cancel;
  }
  Status started = startThread("chunk export", [&app, ctx = ctx, videoPath, projectCode, rows] {
    runChunkExport(app, ctx, videoPath, projectCode, rows);
  });
  if (!started.ok()) {
    // The handle left behind is spent, as a finished export's is: a cancel of it does nothing.
    cancel();
    out["error"] = "启动导出任务失败: " + started.error().message();
    return dumpJson(out);
  }
  out["success"] = true;
  out["total"] = static_cast<int>(rows.size());
  return dumpJson(out);
}

std::string CancelExportChunks(App& app) {
  {
    std::lock_guard<std::mutex> lk(app.analysis.chunkMu);
    if (app.analysis.chunkCancel) app.analysis.chunkCancel();
  }
  std::this_thread::sleep_for(analysisLimits().exportCancelWait);
  return R"({"success":true,"message":"已取消视频分段导出"})";
}

}  // namespace q
