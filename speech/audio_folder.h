// The project audio folder: names in it, the guards on what the page hands over, and the
// media-server addresses of its files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/process.h"
#include "media/ffmpeg_paths.h"

namespace q {

// The project's audio folder, or `name` inside it, through the project check: refused with the
// check's message when the project folder does not lie inside projects/ ("非法的项目目录路径") or
// when the folder or the file is a link (writes and deletes would land wherever it points).
Result<std::filesystem::path> audioPathOf(const std::string& projectDir, const std::string& name = "");
// The last element of `name` ("/" and "\" both separate); none for ".", ".." or nothing.
std::optional<std::string> guardedFileName(const std::string& name);
// http://127.0.0.1:<port>/<token>/<project>/audio/<name>; "" without a media server.
std::string projectAudioURL(const std::string& projectDir, const std::string& name);

// Runs ffmpeg (located the usual way) with `args`; both outputs captured.
ProcessResult runFFmpeg(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> limit,
                        const ContextPtr& ctx = nullptr);
// "<prefix><trimmed output>", the output cut to its last 1500 bytes behind "...(truncated head)\n".
std::string withToolTail(const std::string& prefix, const std::string& output);

// Lower-cased extension of the last path element with its dot (".mp3"); "" without one.
std::string lowerExtension(const std::string& path);
// A unique name part for temporary files: pid, nanoseconds and a random tail.
std::string uniqueTag();

}  // namespace q
