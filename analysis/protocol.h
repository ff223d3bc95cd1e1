// One analysis exchange with the back end: an upload address, the chunked upload of the clip to
// the object store, and the streamed analysis request whose answer is read as it arrives.
#pragma once

#include <string>

#include "core/context.h"
#include "core/error.h"

namespace q {

class App;

struct AnalyzeFlowArgs {
  std::string clipPath;   // the working path (its place alive for the call)
  std::string clipShown;  // the same as its user knows it, for messages
  std::string apiBase;
  std::string token;
  std::string projectCode;
  int segmentIndex = 0;
  std::string projectDir;  // as shown
  int attempt = 0;  // only for the log line
  bool faceAnnotated = false;
};

// The window's events go through `app`; `reqCtx` cancels all three requests and the stream.
Result<std::string> runAnalyzeFlowOnce(App& app, const AnalyzeFlowArgs& args, const ContextPtr& reqCtx);

// Go's %q of a text: double quotes with escapes.
std::string quoteText(const std::string& s);

}  // namespace q
