// The installation-wide cache of voice and music materials and the project's copies of them.
#pragma once

#include <cstdint>
#include <string>

namespace q {

std::string EnsureVoiceMaterialLocal(const std::string& url, std::int64_t materialId, const std::string& ext);
std::string EnsureBgmInProject(const std::string& projectDir, const std::string& url, std::int64_t materialId,
                               const std::string& ext, const std::string& clipId);

// Trimmed, lower-cased, one leading "." removed; "mp3" when nothing is left.
std::string normaliseMaterialExt(const std::string& ext);

}  // namespace q
