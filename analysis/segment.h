// The analysis of one segment, shared by the chunked run's workers and the scene list: the piece
// file the run left in the chunk folder, uploaded and analysed under the retry rule, or, when it
// is gone, the segment cut again from the film and sent through the clip pipeline. And the page
// operations that run it for the scene list and stop it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "core/beneath.h"
#include "core/context.h"
#include "core/error.h"

namespace q {

class App;

// <program folder>/projects/<code>/chunk, opened through the project folder's descriptors and
// made (0755) when missing: every file of the analysis is reached through it, so a chunk folder
// swapped for a link after this leads nowhere. An invalid code or a link on the way is refused,
// a folder that cannot be made is "创建chunk目录失败: ".
Result<BeneathPath> chunkDirOf(const std::string& projectCode);
// A piece's ".annotated" marker holds "1" or "0".
inline constexpr std::size_t kPieceMarkerMaxBytes = 64;
// A piece of the run (one frame a second, 240 rows, silent, ten minutes at most) is a few MB; read
// back whole only for the plain copy.
inline constexpr std::size_t kPieceMaxBytes = std::size_t{512} << 20;

// "chunk_%03d" + suffix.
std::string chunkName(int index, const std::string& suffix);
// That file in the opened chunk folder; one that is a link is refused.
Result<BeneathPath> chunkFile(const BeneathPath& chunkDir, int index, const std::string& suffix);
// The project folder of an opened chunk folder as the user knows it (for the role look-ups).
std::string projectDirOfChunks(const BeneathPath& chunkDir);
// The same folder, opened through the one the chunk folder was reached through.
Result<BeneathPath> projectOfChunks(const BeneathPath& chunkDir);

// JSON text {"success", "data", "error"} (+ "insufficient_tokens", "violation",
// "violation_context" when they apply). "data" counts from the piece start when the piece file
// was analysed (`direct` true), else in film time.
// `chunkDir`: the project's chunk folder when the caller has it opened (the chunked run), else
// it is opened here.
std::string analyzeSegmentVideoWithCtx(App& app, const ContextPtr& ctx, const std::string& projectCode,
                                       int segmentIndex, const std::string& token, const std::string& apiBase,
                                       bool* direct = nullptr, const BeneathPath* chunkDir = nullptr);

// Page operations. AnalyzeSegmentVideo answers film times on both paths.
std::string AnalyzeSegmentVideo(App& app, const std::string& projectCode, int segmentIndex, const std::string& token,
                                const std::string& apiBase);
bool CancelAnalyzeSegmentVideo(App& app);

}  // namespace q
