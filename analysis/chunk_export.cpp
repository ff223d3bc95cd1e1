#include "analysis/chunk_export.h"

#include <atomic>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "analysis/limits.h"
#include "analysis/segment.h"
#include "analysis/segment_guard.h"
#include "core/files.h"
#include "core/http.h"
#include "core/json.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/ffmpeg_paths.h"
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

std::atomic<std::uint64_t> gJobs{0};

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
  auto checkedDir = chunkDirOf(code);
  if (!checkedDir.ok()) return emit({{"error", checkedDir.error().message()}, {"done", true}});
  const fs::path dir = *checkedDir;
  const std::string ffmpeg = findFFmpeg();
  if (ffmpeg.empty()) return emit({{"error", "未找到 FFmpeg"}, {"done", true}});
  const auto input = ffmpegInputPath(videoPath);
  const std::string job = std::to_string(++gJobs);
  int k = 0;
  for (const auto& row : rows) {
    if (ctx->done()) return emit({{"cancelled", true}, {"progress", 100}});
    // Written beside the clip under this job's own name: a failed cut keeps the old clip.
    auto checkedClip = chunkFile(dir, row.index, ".mp4");
    auto checkedTmp = chunkFile(dir, row.index, ".mp4." + job + ".export_tmp.mp4");
    auto checkedMarker = chunkFile(dir, row.index, ".annotated");
    for (const auto* c : {&checkedClip, &checkedTmp, &checkedMarker}) {
      if (!c->ok()) {
        return emit({{"error", "导出分段 " + std::to_string(row.index) + " 失败: " + c->error().message()},
                     {"done", true}});
      }
    }
    const fs::path clip = *checkedClip, tmp = *checkedTmp;
    ProcessResult r;
    if (input) {
      ProcessOptions o;
      o.argv = {ffmpeg, "-y", "-i", *input, "-ss", row.start, "-to", row.end, "-vf",
                "fps=fps=2/1:start_time=0,scale=-2:360", "-b:v", "500k", "-maxrate", "500k", "-bufsize", "1M",
                "-c:v", "libx264", "-preset", "veryfast", "-c:a", "aac", "-b:a", "64k", "-ac", "2",
                ffmpegFilePath(tmp)};
      o.timeout = analysisLimits().toolRun;
      o.captureStdout = false;
      r = runProcess(o);
    } else {
      r.startError = "视频文件不存在: " + videoPath;
    }
    std::error_code ec;
    if (!r.ok()) {
      fs::remove(tmp, ec);
      return emit({{"error", "导出分段 " + std::to_string(row.index) + " 失败: " + r.describe() + "\n" + r.err},
                   {"done", true}});
    }
    {
      // The analysis clip of this segment is replaced only while no re-run uses its files.
      auto guard = SegmentGuard::acquire(nullptr, code, row.index);
      fs::rename(tmp, clip, ec);
      // The new clip carries no face boxes.
      if (!ec) (void)writeFile(*checkedMarker, "0", 0644);
    }
    if (ec) {
      fs::remove(tmp, ec);
      return emit({{"error", "导出分段 " + std::to_string(row.index) + " 失败: " + ec.message() + "\n"},
                   {"done", true}});
    }
    ++k;
    emit({{"progress", k * 100 / total}, {"current", k}, {"total", total}, {"file", clip.filename().string()}});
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
  auto r = chunkedStateHTTPCall("GET", apiBase, token,
                                "/desktop/video/analysis/segments?project_code=" + escapeQueryValue(projectCode),
                                std::nullopt);
  if (!r.ok() || !r->is_object() || !jsonBool(*r, "success")) {
    out["error"] = "获取段落数据失败";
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
  std::thread([&app, ctx = ctx, videoPath, projectCode, rows] {
    runChunkExport(app, ctx, videoPath, projectCode, rows);
  }).detach();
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
