// The error kinds of the analysis exchange that callers branch on, and the test that decides
// whether a failed exchange is worth another attempt.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/error.h"

namespace q {

// "%s 失败: HTTP %d, body: %s"; kind HttpStatus with the status attached.
Error analyzeHTTPError(const std::string& stage, int status, const std::string& body);
// "Tokens余额不足: " + message; kind InsufficientTokens (recognised by kind, never by text).
Error insufficientTokensError(const std::string& message);
// The error itself or the first cause of `kind` in its chain; none when there is none.
const Error* findErrorKind(const Error& e, ErrorKind kind);

bool isTransientNetError(const Error* e);

// The wait before attempt k (1 or 2): 3 s + 7 s x k + jitter milliseconds.
std::chrono::milliseconds analyzeRetryWait(int k, int jitterMs);

struct AnalyzeRetry {
  // Single segment: the wait ends early when the context ends. Mosaic clips: it does not.
  bool interruptibleWait = true;
  std::function<void(int attempt, std::chrono::milliseconds wait)> beforeWait;
};

// Up to three attempts (numbered 0, 1, 2) of `attempt`; another one only after an error that
// isTransientNetError calls transient. Answers the first success or the last error, or the
// context's error when an interruptible wait was cut short.
Result<std::string> runAnalyzeWithRetry(const ContextPtr& ctx, const std::function<Result<std::string>(int)>& attempt,
                                        const AnalyzeRetry& how = {});

}  // namespace q
