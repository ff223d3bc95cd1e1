// Locators of the outside tools and models: "bin" beside the program, the program's folder, then
// the same two under the working folder. Only regular files count (a folder named ffmpeg does
// not); programs must also be executable.
#pragma once

#include <string>
#include <vector>

namespace q {

// Bare "ffprobe"/"ffmpeg" when nothing is found (the search path resolves them at start).
std::string findFFprobe();
std::string findFFmpeg();
// Empty text when missing.
std::string findOnnxRuntime();
std::string findArcFaceModel();
std::string findScenedetect();

// The ordered, de-duplicated candidate paths a locator tries (for tests and diagnostics).
std::vector<std::string> locatorCandidates(const std::vector<std::string>& names, bool withAncestors);

}  // namespace q
