// How paths reach ffmpeg's command line: an input is "file:" + the absolute path of an existing
// regular file (so a text such as "concat:a|b" or a URL is never opened as a protocol), and the
// folder of an image-sequence pattern has its "%" doubled (ffmpeg reads it as a pattern).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files.h"

namespace q {

class BeneathPath;

// Is `path` an existing regular file (after following links)?
bool isRegularFile(const std::string& path);
// "file:" + the absolute, normalised path, for outputs (and folders of sequence patterns).
std::string ffmpegFilePath(const std::filesystem::path& path);
// An input: the file opened and checked on its own descriptor (core/files.h: ToolInput) and the
// argument naming that descriptor, "file:/proc/<pid>/fd/<n>", so ffmpeg reads the file that was
// checked and no text ("concat:a|b", a URL) is opened as a protocol. The argument is good only
// while this lives: keep it until the tool has ended.
struct FfmpegInput {
  ToolInput file;
  std::string arg;
};
// An error when `path` is not an existing regular file (a FIFO, a device, a folder) or cannot be
// opened (its text says why: a descriptor table full is not a missing file).
Result<FfmpegInput> ffmpegInputPath(const std::string& path);
Result<FfmpegInput> ffmpegInputPath(const BeneathPath& file);
// A film a user named, as ffmpegInputPath opens it, or why it cannot be one: `missing` (the
// caller's own text, which names the path) when nothing is there or the text names no file (a
// URL, "concat:"), "不是普通文件: <path>" for a FIFO, device, socket or folder (opening never
// waits), and the cause naming the path for any other failure to open it.
Result<FfmpegInput> filmInput(const std::string& path, const std::string& missing);
// `folder` joined with the sequence pattern `pattern` ("frame_%06d.jpg"), "%" in the folder as "%%".
std::string ffmpegSequencePattern(const std::string& folder, const std::string& pattern);

// A value for one filter option written into a filter graph, unquoted: escaped for the option
// level (\ ' :) and then for the graph level (\ ' [ ] , ;). Quoting cannot carry a "'", and
// each level trims white space at the ends of a value, so white space is escaped at both.
std::string ffmpegFilterValue(std::string_view value);

// Filters joined into one chain with ",", empty ones left out.
std::string ffmpegFilterChain(const std::vector<std::string>& filters);

}  // namespace q
