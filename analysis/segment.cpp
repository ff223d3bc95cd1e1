#include "analysis/segment.h"

#include <system_error>

#include "analysis/protocol.h"
#include "analysis/protocol_errors.h"
#include "core/files.h"
#include "core/json.h"
#include "core/numbers.h"
#include "shell/app.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

fs::path chunkFile(const fs::path& chunkDir, int index, const std::string& suffix) {
  return chunkDir / ("chunk_" + formatPadded(index, 3) + suffix);
}

fs::path chunkDirOf(const std::string& projectCode) {
  const fs::path dir = projectDirOf(projectCode) / "chunk";
  (void)makeDirs(dir, 0755);
  return dir;
}

std::string analyzeSegmentVideoWithCtx(App& app, const ContextPtr& ctx, const std::string& projectCode,
                                       int segmentIndex, const std::string& token, const std::string& apiBase) {
  json out = {{"success", false}, {"data", ""}, {"error", ""}};
  auto answer = [&out] { return dumpJson(out); };
  if (!isValidProjectCode(projectCode)) {
    out["error"] = "无效的项目编码";
    return answer();
  }
  const fs::path projectDir = projectDirOf(projectCode);
  const fs::path dir = chunkDirOf(projectCode);
  const fs::path clip = chunkFile(dir, segmentIndex, ".mp4");
  const fs::path marker = chunkFile(dir, segmentIndex, ".annotated");

  auto mark = readFile(marker);
  std::error_code ec;
  if (!mark.ok()) fs::remove(clip, ec);  // without its marker the clip's boxes are unknown
  if (mark.ok() && fs::exists(clip, ec)) {
    const bool annotated = trimAscii(*mark) == "1";
    auto r = runAnalyzeWithRetry(ctx, [&](int attempt) {
      AnalyzeFlowArgs a;
      a.clipPath = clip.string();
      a.apiBase = apiBase;
      a.token = token;
      a.projectCode = projectCode;
      a.segmentIndex = segmentIndex;
      a.projectDir = projectDir.string();
      a.attempt = attempt;
      a.faceAnnotated = annotated;
      return runAnalyzeFlowOnce(app, a, ctx);
    });
    if (r.ok()) {
      out["success"] = true;
      out["data"] = *r;
    } else if (ctx && ctx->done()) {
      out["error"] = "已取消";
    } else if (r.error().is(ErrorKind::InsufficientTokens)) {
      out["error"] = r.error().message();
      out["insufficient_tokens"] = true;
    } else {
      out["error"] = r.error().message();
    }
    return answer();
  }
  // The re-cut of the segment from the film lands with the mosaic pipeline; until then a
  // missing piece file is this segment's failure.
  out["error"] = "分析片段文件不存在: " + clip.filename().string();
  return answer();
}

}  // namespace q
