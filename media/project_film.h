// The back end's answers about a project's film that several subsystems need: the film's path
// (project setting "video_path", else the project detail's "file_info") and one analysis
// piece's start and end texts. The look-ups answer the operations the page awaits, so each one
// waits for the back end only as long as its caller allows.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace q {

// How long one look-up may wait for the back end's answer, and what ends it sooner (may be null).
struct LookupWait {
  std::chrono::milliseconds limit{15000};
  ContextPtr ctx;
};

// "超过 N 秒无响应" with `cause` (and its kind) attached: an exchange that reached its limit.
Error noAnswerWithin(std::chrono::milliseconds limit, const Error& cause);

// GET `path` (its query escaped) with the shared request's headers (bearer token, tenant), bounded
// by `wait`: the answer's JSON object. Errors: the request's own failure, an answer that is not a
// JSON object, or noAnswerWithin (kind Timeout) for a back end that says nothing in time.
Result<json> backendGet(const std::string& apiBase, const std::string& token, const std::string& path,
                        const LookupWait& wait);

// The trimmed path, or "" when the back end names none. Not checked against the disk. An error
// only when the back end did not answer in time or `wait.ctx` ended.
Result<std::string> lookupFilmPath(const std::string& code, const std::string& token, const std::string& apiBase,
                                   const LookupWait& wait);

// A path from the back end that a tool may open: absolute, and an existing regular file.
bool isUsableFilmPath(const std::string& path);

struct PieceTimes {
  std::string start, end;  // as the back end wrote them
};

// The first segment row whose "index" is `index`; none when the request fails, no row matches or
// either time text is empty. An error only when the back end did not answer in time or
// `wait.ctx` ended.
Result<std::optional<PieceTimes>> lookupPieceTimes(const std::string& code, int index, const std::string& token,
                                                   const std::string& apiBase, const LookupWait& wait);

}  // namespace q
