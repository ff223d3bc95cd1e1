/*
 * Connects the page's operation names to the analysis functions and fills the two callbacks
 * through which a run reaches the roles code. Each operation is a thin lambda that adds the app to
 * the page's arguments and passes the function's answer back unchanged. The lambdas that need the
 * app hold it by reference, so it has to outlive the registry and the callbacks.
 */
#include "analysis/operations.h"

#include "analysis/chunk_export.h"
#include "analysis/control.h"
#include "analysis/mosaic_ops.h"
#include "analysis/segment.h"
#include "roles/face_annotate.h"
#include "roles/role_names.h"
#include "shell/app.h"

namespace q {

// The callbacks are set before the first operation is added, so an operation started through this
// registry finds them in place. A test that replaces them must do so after this call, since it
// assigns both unconditionally.
void registerAnalysisOperations(OperationRegistry& reg, App& app) {
  // The roles subsystem's face annotation and role lines reach the run through app.analysis.callees
  // (tests replace them).
  app.analysis.callees.annotateChunkFaces = [&app](const ContextPtr& ctx, const std::string& source,
                                                   const BeneathPath& piece, const BeneathPath& project, double start,
                                                   double length) {
    return annotateChunkFaces(app, ctx, source, piece, project, start, length);
  };
  // Needs no app: the role lines are built from the project folder alone.
  app.analysis.callees.buildRoleNamesText = [](const std::string& projectDir) { return buildRoleNamesText(projectDir); };
  // The text is the key the page calls by, and the lambda's parameters follow the order of the
  // page's arguments, so changing either breaks the callers.
  reg.add("StartChunkedAnalysis", [&app](const std::string& video, const std::string& code, const std::string& token,
                                         const std::string& apiBase) {
    return StartChunkedAnalysis(app, video, code, token, apiBase);
  });
  reg.add("ResumeChunkedAnalysis", [&app](const std::string& video, const std::string& code, const std::string& token,
                                          const std::string& apiBase) {
    return ResumeChunkedAnalysis(app, video, code, token, apiBase);
  });
  reg.add("PauseChunkedAnalysis", [&app](const std::string& code) { return PauseChunkedAnalysis(app, code); });
  reg.add("CancelChunkedAnalysis", [&app](const std::string& code) { return CancelChunkedAnalysis(app, code); });
  reg.add("ClearChunkedAnalysisData", [&app](const std::string& code, const std::string& token,
                                             const std::string& apiBase) {
    return ClearChunkedAnalysisData(app, code, token, apiBase);
  });
  reg.add("AnalyzeSegmentVideo", [&app](const std::string& code, int segment, const std::string& token,
                                        const std::string& apiBase) {
    return AnalyzeSegmentVideo(app, code, segment, token, apiBase);
  });
  // Takes no project code, unlike the pause and cancel of the chunked run above, so the function
  // has to find its target from the app alone.
  reg.add("CancelAnalyzeSegmentVideo", [&app]() { return CancelAnalyzeSegmentVideo(app); });
  // The boxes travel as raw JSON text and are decoded inside the operation, which lets a malformed
  // list come back as a normal error answer.
  reg.add("ApplyMosaicAndAnalyzeScenes", [&app](const std::string& code, int segment, const std::string& token,
                                                const std::string& apiBase, const std::string& regions) {
    return ApplyMosaicAndAnalyzeScenes(app, code, segment, token, apiBase, regions);
  });
  reg.add("ApplyMosaicAndAnalyze", [&app](const std::string& code, int segment, const std::string& token,
                                          const std::string& apiBase, const std::string& regions) {
    return ApplyMosaicAndAnalyze(app, code, segment, token, apiBase, regions);
  });
  reg.add("ExportVideoChunks", [&app](const std::string& video, const std::string& code, const std::string& token,
                                      const std::string& apiBase) {
    return ExportVideoChunks(app, video, code, token, apiBase);
  });
  reg.add("CancelExportChunks", [&app]() { return CancelExportChunks(app); });
}

}  // namespace q
