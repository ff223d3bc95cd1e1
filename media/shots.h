// Shot detection with ffmpeg's scene filter, kept as "detected_shots.json" in the project folder.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace q {

class App;

std::string DetectShots(App& app, const std::string& videoPath, const std::string& projectDir,
                        const std::string& code);
std::string GetDetectedShots(const std::string& projectDir);
std::string CancelDetectShots(App& app);

// The seconds of the last "time=" field in ffmpeg's statistics output; none when absent.
std::optional<double> lastStatsTime(std::string_view text);

}  // namespace q
