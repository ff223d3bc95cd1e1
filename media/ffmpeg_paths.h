// How paths reach ffmpeg's command line: an input is "file:" + the absolute path of an existing
// regular file (so a text such as "concat:a|b" or a URL is never opened as a protocol), and the
// folder of an image-sequence pattern has its "%" doubled (ffmpeg reads it as a pattern).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace q {

// Is `path` an existing regular file (after following links)?
bool isRegularFile(const std::string& path);
// "file:" + the absolute, normalised path, for inputs and outputs alike.
std::string ffmpegFilePath(const std::filesystem::path& path);
// The same for an input; none when `path` is not an existing regular file.
std::optional<std::string> ffmpegInputPath(const std::string& path);
// `folder` joined with the sequence pattern `pattern` ("frame_%06d.jpg"), "%" in the folder as "%%".
std::string ffmpegSequencePattern(const std::string& folder, const std::string& pattern);

// A value for one filter option written into a filter graph, unquoted: escaped for the option
// level (\ ' :) and then for the graph level (\ ' [ ] , ;). Quoting cannot carry a "'", and
// each level trims white space at the ends of a value, so white space is escaped at both.
std::string ffmpegFilterValue(std::string_view value);

// Filters joined into one chain with ",", empty ones left out.
std::string ffmpegFilterChain(const std::vector<std::string>& filters);

}  // namespace q
