// The analysis of one segment, shared by the chunked run's workers and the scene list: the piece
// file the run left in the chunk folder, uploaded and analysed under the retry rule, or, when it
// is gone, the segment cut again from the film and sent through the clip pipeline. And the page
// operations that run it for the scene list and stop it.
#pragma once

#include <filesystem>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace q {

class App;

// "chunk_%03d" + suffix inside `chunkDir`, a project's chunk folder as chunkDirOf gives it, through
// the project check: a file there that is a link is refused (a write would land where it points).
Result<std::filesystem::path> chunkFile(const std::filesystem::path& chunkDir, int index, const std::string& suffix);
// <program folder>/projects/<code>/chunk through the project check, created (0755) when missing:
// an invalid code, a project folder outside projects/ or a linked chunk folder is refused, a
// folder that cannot be made is "创建chunk目录失败: ".
Result<std::filesystem::path> chunkDirOf(const std::string& projectCode);

// JSON text {"success", "data", "error"} (+ "insufficient_tokens", "violation",
// "violation_context" when they apply). "data" counts from the piece start when the piece file
// was analysed (`direct` true), else in film time.
std::string analyzeSegmentVideoWithCtx(App& app, const ContextPtr& ctx, const std::string& projectCode,
                                       int segmentIndex, const std::string& token, const std::string& apiBase,
                                       bool* direct = nullptr);

// Page operations. AnalyzeSegmentVideo answers film times on both paths.
std::string AnalyzeSegmentVideo(App& app, const std::string& projectCode, int segmentIndex, const std::string& token,
                                const std::string& apiBase);
bool CancelAnalyzeSegmentVideo(App& app);

}  // namespace q
