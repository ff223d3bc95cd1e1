// The page's mosaic re-analysis of a segment: each scene without a plot on its own with its own
// boxes, merged (ApplyMosaicAndAnalyzeScenes), or the whole segment in one clip
// (ApplyMosaicAndAnalyze). Both run within the page call under the window's context.
#pragma once

#include <string>

namespace q {

class App;

std::string ApplyMosaicAndAnalyzeScenes(App& app, const std::string& projectCode, int segmentIndex,
                                        const std::string& token, const std::string& apiBase,
                                        const std::string& regionsJson);
std::string ApplyMosaicAndAnalyze(App& app, const std::string& projectCode, int segmentIndex, const std::string& token,
                                  const std::string& apiBase, const std::string& regionsJson);

}  // namespace q
