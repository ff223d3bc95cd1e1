// The analysis of one segment, shared by the chunked run's workers and the scene list: the piece
// file the run left in the chunk folder, uploaded and analysed under the retry rule, or, when it
// is gone, the segment cut again from the film and sent through the clip pipeline. And the page
// operations that run it for the scene list and stop it.
#pragma once

#include <filesystem>
#include <string>

#include "core/context.h"

namespace q {

class App;

// "chunk_%03d" + suffix inside `chunkDir`.
std::filesystem::path chunkFile(const std::filesystem::path& chunkDir, int index, const std::string& suffix);
// <program folder>/projects/<code>/chunk, created (0755) when missing; the code must be valid.
std::filesystem::path chunkDirOf(const std::string& projectCode);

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
