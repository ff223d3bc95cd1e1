// The back end's answers about a project's film that several subsystems need: the film's path
// (project setting "video_path", else the project detail's "file_info") and one analysis
// piece's start and end texts.
#pragma once

#include <optional>
#include <string>

namespace q {

// The trimmed path, or "" when the back end names none. Not checked against the disk.
std::string filmPath(const std::string& code, const std::string& token, const std::string& apiBase);

// A path from the back end that a tool may open: absolute, and an existing regular file.
bool isUsableFilmPath(const std::string& path);

struct PieceTimes {
  std::string start, end;  // as the back end wrote them
};

// The first segment row whose "index" is `index`; none when the request fails, no row matches or
// either time text is empty.
std::optional<PieceTimes> pieceTimes(const std::string& code, int index, const std::string& token,
                                     const std::string& apiBase);

}  // namespace q
