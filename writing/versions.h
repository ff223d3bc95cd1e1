// Copy and script versions of a project: two JSON arrays in the project folder,
// "copywriting_versions.json" and "script_versions.json", addressed by position.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace q {

// JSON texts {"success", ...}; "error" only on failure.
std::string SaveCopywritingVersion(const std::string& projectDir, const std::string& content,
                                   const std::string& chatJson, const std::string& language);
std::string UpdateCopywritingVersionChat(const std::string& projectDir, std::int64_t index, const std::string& chatJson);
std::string UpdateCopywritingVersionContent(const std::string& projectDir, std::int64_t index, const std::string& content);
std::string LoadCopywritingVersions(const std::string& projectDir);
std::string DeleteCopywritingVersion(const std::string& projectDir, std::int64_t index);

std::string SaveScriptVersion(const std::string& projectDir, const std::string& content, const std::string& language);
std::string LoadScriptVersions(const std::string& projectDir);
std::string DeleteScriptVersion(const std::string& projectDir, std::int64_t index);
std::string SetScriptVersionVoice(const std::string& projectDir, std::int64_t index, const std::string& voiceId);
std::string UpdateScriptVersion(const std::string& projectDir, std::int64_t index, const std::string& content,
                                const std::string& language);

// The clock of the "timestamp" values (local time); an empty function restores the system clock.
void setVersionClockForTesting(std::function<std::chrono::system_clock::time_point()> clock);
// "2026-03-05 14:07:09" in local time.
std::string versionTimestamp(std::chrono::system_clock::time_point t);

}  // namespace q
