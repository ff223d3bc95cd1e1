// The page operations that start, resume, pause and clear a project's chunked analysis, and the
// registry that keeps one run per project.
#pragma once

#include <string>

namespace q {

class App;

std::string startChunkedAnalysis(App& app, const std::string& videoPath, const std::string& projectCode,
                                 const std::string& token, const std::string& apiBase, bool fresh);
std::string StartChunkedAnalysis(App& app, const std::string& videoPath, const std::string& projectCode,
                                 const std::string& token, const std::string& apiBase);
std::string ResumeChunkedAnalysis(App& app, const std::string& videoPath, const std::string& projectCode,
                                  const std::string& token, const std::string& apiBase);
std::string PauseChunkedAnalysis(App& app, const std::string& projectCode);
std::string CancelChunkedAnalysis(App& app, const std::string& projectCode);
// Answers at once; the back end's clear follows on a thread of its own (waitForAnalysisIdle
// waits for it too).
std::string ClearChunkedAnalysisData(App& app, const std::string& projectCode, const std::string& token,
                                     const std::string& apiBase);

}  // namespace q
