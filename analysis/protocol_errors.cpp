/*
 * Builds the typed errors of the analysis exchange, judges from an error's cause chain whether
 * another attempt may help, and runs the attempts. runAnalyzeWithRetry puts each failure to
 * isTransientNetError and takes the length of its pauses from analyzeRetryWait. The judgement goes
 * from firm evidence to weak: the kind, the HTTP status, the transport code, and last the words of
 * the message.
 */
#include "analysis/protocol_errors.h"

#include <curl/curl.h>

#include <algorithm>

#include "analysis/limits.h"

namespace q {

Error analyzeHTTPError(const std::string& stage, int status, const std::string& body) {
  Error e(stage + " 失败: HTTP " + std::to_string(status) + ", body: " + body, ErrorKind::HttpStatus);
  e.setHttpStatus(status);
  return e;
}

Error insufficientTokensError(const std::string& message) {
  return Error("Tokens余额不足: " + message, ErrorKind::InsufficientTokens);
}

const Error* findErrorKind(const Error& e, ErrorKind kind) {
  for (const Error* p = &e; p != nullptr; p = p->cause())
    if (p->kind() == kind) return p;
  return nullptr;
}

namespace {

// Connect, resolve, send, receive, empty-reply and TLS set-up failures: libcurl's texts for them
// ("Couldn't connect to server", ...) miss the words below, so the code decides.
bool transientTransport(int code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool isTransientNetError(const Error* e) {
  if (e == nullptr) return false;
  if (e->is(ErrorKind::Cancelled)) return false;
  // A status anywhere in the chain settles the answer here, so the body text in the message never
  // reaches the word search: a 400 whose body mentions "eof" is not retried.
  if (const Error* h = findErrorKind(*e, ErrorKind::HttpStatus)) {
    const int s = h->httpStatus();
    return s == 408 || s == 425 || s == 429 || s == 500 || s == 502 || s == 503 || s == 504;
  }
  if (e->is(ErrorKind::Timeout)) return true;
  for (const Error* p = e; p != nullptr; p = p->cause())
    if (transientTransport(p->transportCode())) return true;
  // Only the bytes A to Z are changed, which leaves the UTF-8 bytes of the Chinese words below
  // intact.
  std::string low = e->message();
  std::transform(low.begin(), low.end(), low.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  static const char* const kWords[] = {"connection reset", "eof", "broken pipe", "connection refused",
                                       "no such host", "connection closed", "wsarecv", "wsasend",
                                       "i/o timeout", "tls handshake", "network is unreachable",
                                       "server closed connection", "unexpected eof", "transfer closed",
                                       "截断", "不完整"};
  for (const char* w : kWords)
    if (low.find(w) != std::string::npos) return true;
  return false;
}

// k = 1 gives 10 s and k = 2 gives 17 s, each plus the jitter.
std::chrono::milliseconds analyzeRetryWait(int k, int jitterMs) {
  return std::chrono::milliseconds(3000 + 7000 * k + jitterMs);
}

Result<std::string> runAnalyzeWithRetry(const ContextPtr& ctx, const std::function<Result<std::string>(int)>& attempt,
                                        const AnalyzeRetry& how) {
  std::optional<Error> last;
  for (int k = 0; k < 3; ++k) {
    if (k > 0) {
      const auto wait = analyzeRetryWait(k, analysisLimits().jitterMs());
      if (how.beforeWait) how.beforeWait(k, wait);
      const bool waited = analysisLimits().sleep(how.interruptibleWait ? ctx : nullptr, wait);
      if (!waited && ctx && ctx->done()) return *ctx->err();
    }
    auto r = attempt(k);
    if (r.ok()) return r;
    last = r.error();
    if (!isTransientNetError(&*last)) break;
  }
  // The first pass has no wait before it and either returns or sets `last`, so there is an error
  // to answer here.
  return *last;
}

}  // namespace q
