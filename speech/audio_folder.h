// The project audio folder: names in it, the guards on what the page hands over, and the
// media-server addresses of its files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/beneath.h"
#include "core/error.h"
#include "core/process.h"
#include "media/ffmpeg_paths.h"

namespace q {

// The project's audio folder ("audio" of the project), or `name` inside it, reached through
// projectPlace: refused with its message when the project folder does not lie inside projects/
// ("非法的项目目录路径") or when a folder on the way or the file is a link. With MakeFolders::All
// and no name the folder is made when missing and opened. Work through path(), show shown().
Result<BeneathPath> audioPathOf(const std::string& projectDir, const std::string& name = "",
                                MakeFolders make = MakeFolders::None);
// The last element of `name` ("/" and "\" both separate); none for ".", ".." or nothing.
std::optional<std::string> guardedFileName(const std::string& name);
// http://127.0.0.1:<port>/<token>/<project>/audio/<name>; "" without a media server.
std::string projectAudioURL(const std::string& projectDir, const std::string& name);

// A file a step may replace with one it made: missing, a regular file (one with a second name
// included: it is replaced, never written through) or a link (replaced itself). A FIFO, device,
// socket or folder at the name is refused, "不是普通文件: <file>": looked at, never opened.
Status replaceableFile(const BeneathPath& file);

// Runs ffmpeg (located the usual way) with `args`; both outputs captured.
ProcessResult runFFmpeg(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> limit,
                        const ContextPtr& ctx = nullptr);
// Lower-cased extension of the last path element with its dot (".mp3"); "" without one.
std::string lowerExtension(const std::string& path);
// A unique name part for temporary files: pid, nanoseconds and a random tail.
std::string uniqueTag();

}  // namespace q
