/*
 * Carries one clip through a single analysis attempt: ask the back end for an upload address, put
 * the file there, then request the analysis by the stored file's address. Each step needs fields
 * from the one before, so the first failure ends the attempt with an error naming its step. The
 * analysis answer may be an event stream, whose text is passed to the page as it arrives, or one
 * JSON envelope collected in memory. All three requests share the caller's context, and each has
 * its own time limit.
 */
#include "analysis/protocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "analysis/jobs.h"
#include "analysis/limits.h"
#include "analysis/protocol_errors.h"
#include "analysis/sse_stream.h"
#include "core/http.h"
#include "core/json.h"
#include "core/log.h"
#include "media/place_output.h"
#include "media/project_film.h"
#include "shell/app.h"
#include "shell/backend.h"
#include "shell/config.h"

namespace q {

namespace {

constexpr std::size_t kSmallBodyCap = 4u << 20;  // token, upload and error answers

// An empty token or tenant leaves its header out altogether, so no blank Authorization value is
// sent.
HttpRequest backendPost(const std::string& url, const std::string& token, const json& body) {
  HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.body = dumpJsonHtmlSafe(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  const std::string tenant = tenantHeaderValue();
  if (!tenant.empty()) req.headers.emplace_back("X-Tenant-Code", tenant);
  return req;
}

// The scheme must stand at the very start and in lower case. An empty address fails too, which is
// how a missing upload address is caught.
bool isHttpUrl(const std::string& url) {
  return url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0;
}

// The request failed: the request context's own error when it is done, else prefix + cause; an
// exchange that reached its limit says so (the cause, and its kind, kept).
Error requestFailure(const ContextPtr& ctx, const std::string& prefix, const Error& cause,
                     std::chrono::milliseconds limit) {
  if (ctx && ctx->done()) return *ctx->err();
  if (cause.is(ErrorKind::Timeout)) return Error::wrap(prefix, noAnswerWithin(limit, cause));
  return Error::wrap(prefix, cause);
}

// A missing key, a null and a value of another type all read as empty text, so callers can take
// fields from an answer without checking its shape first.
std::string textField(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

void progress(App& app, int segmentIndex, const char* stage, const char* message, int pct) {
  app.emit("segment-analysis-progress",
           {{"segmentIndex", segmentIndex}, {"stage", stage}, {"message", message}, {"progress", pct}});
}

}  // namespace

// Puts text on one line between quotes for logs and messages: a tab becomes \t and byte 1 becomes
// \x01.
std::string quoteText(const std::string& s) {
  std::string out = "\"";
  // Unsigned matters here: as a signed char the bytes of UTF-8 text would be negative, fall under
  // the 0x20 test and be escaped. As it is they pass through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Makes no retry of its own; the attempt number in the arguments serves only the log line. A
// successful result is the analysis text, not yet parsed.
Result<std::string> runAnalyzeFlowOnce(App& app, const AnalyzeFlowArgs& a, const ContextPtr& ctx) {
  const AnalysisLimits& lim = analysisLimits();

  // 1-2: the upload address.
  const std::string tokenUrl = joinApi(a.apiBase, "/desktop/video/oss-upload-token");
  if (!isHttpUrl(tokenUrl))
    return Error::wrap("创建OSS上传令牌请求失败: ", Error("unsupported URL " + tokenUrl));
  HttpRequest treq = backendPost(tokenUrl, a.token, {{"project_code", a.projectCode}, {"segment_index", a.segmentIndex}});
  treq.timeout = lim.tokenRequest;
  treq.ctx = ctx;
  treq.maxBodyBytes = kSmallBodyCap;
  auto tresp = httpSend(treq);
  if (!tresp.ok()) return requestFailure(ctx, "获取OSS上传令牌失败: ", tresp.error(), lim.tokenRequest);
  if (tresp->status < 200 || tresp->status > 299) return analyzeHTTPError("获取OSS上传令牌", tresp->status, tresp->body);
  auto env = parseJson(tresp->body);
  // An HTTP 200 is not enough, since the envelope must also say success. Without a message the
  // whole body is shown, so the cause is not lost.
  if (!env || !env->is_object() || !jsonBool(*env, "success")) {
    std::string msg = env ? textField(*env, "message") : "";
    return Error("获取OSS上传令牌失败: " + (msg.empty() ? tresp->body : msg));
  }
  // Without "data" this is null, and the three fields below then read as empty.
  const json data = env->contains("data") ? (*env)["data"] : json();
  const std::string putUrl = textField(data, "put_url");
  const std::string getUrl = textField(data, "get_url");
  const std::string objectKey = textField(data, "object_key");

  // 3-4: the upload, streamed from disk with no declared length.
  progress(app, a.segmentIndex, "uploading", "上传视频到OSS", 20);
  // Messages name the display path when there is one, as the path that is opened may be of another
  // form.
  const std::string& shownClip = a.clipShown.empty() ? a.clipPath : a.clipShown;
  {
    // Opened and closed again just to report an unreadable clip with its system error before any
    // upload starts. The upload opens the file anew by its path.
    const int fd = ::open(a.clipPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::wrap("无法读取视频文件: ", Error("open " + shownClip + ": " + std::strerror(errno)));
    ::close(fd);
  }
  if (!isHttpUrl(putUrl)) return Error::wrap("创建OSS上传请求失败: ", Error("unsupported URL " + quoteText(putUrl)));
  HttpRequest put;
  put.method = "PUT";
  put.url = putUrl;
  put.uploadFile = a.clipPath;
  put.uploadChunked = true;
  put.maxRedirects = 0;  // a pre-signed address is final
  put.timeout = lim.upload;
  put.ctx = ctx;
  put.maxBodyBytes = kSmallBodyCap;
  auto presp = httpSend(put);
  if (!presp.ok()) {
    // An error text starting with "open " is taken as a failure to read the local clip, so it is
    // not reported as a network failure.
    if (presp.error().message().rfind("open ", 0) == 0)
      return Error("无法读取视频文件: " + shownText(presp.error().message()));
    return requestFailure(ctx, "上传视频到OSS失败: ", presp.error(), lim.upload);
  }
  if (presp->status < 200 || presp->status > 299) return analyzeHTTPError("上传视频到OSS", presp->status, presp->body);

  // 5-10: the analysis request; a stream is read as it arrives.
  progress(app, a.segmentIndex, "analyzing", "AI识别中", 25);
  // The callback may be unset; the request then carries empty role names.
  const std::string roleNames =
      app.analysis.callees.buildRoleNamesText ? app.analysis.callees.buildRoleNamesText(a.projectDir) : "";
  const std::string analyzeUrl = joinApi(a.apiBase, "/desktop/video/analyze");
  if (!isHttpUrl(analyzeUrl)) return Error::wrap("创建分析请求失败: ", Error("unsupported URL " + analyzeUrl));
  HttpRequest areq = backendPost(analyzeUrl, a.token,
                                 {{"file_url", getUrl},
                                  {"project_code", a.projectCode},
                                  {"object_key", objectKey},
                                  {"role_names", roleNames},
                                  {"face_annotated", a.faceAnnotated},
                                  {"stream", true}});
  // No body cap is set on this request. The callbacks below bound the memory instead, both using
  // streamHoldCap.
  areq.timeout = lim.analyzeRequest;
  areq.ctx = ctx;

  const std::string code = a.projectCode;
  const int seg = a.segmentIndex;
  AnalysisStreamReader reader(
      [&app, code, seg](const std::string& delta) {
        app.emit("chunked-analysis-progress",
                 {{"code", code}, {"status", "analyzing_delta"}, {"delta", delta}, {"segmentIndex", seg}});
      },
      lim.streamHoldCap);
  // These variables are filled by the callbacks while httpSend runs and are read once it has
  // returned.
  int status = 0;
  bool stream = false, tooLarge = false;
  std::string plain;
  areq.onHeaders = [&](int st, const HttpHeaders& headers) {
    status = st;
    // Leaving before `stream` is set sends the body of a refused request to `plain`, where the
    // error message later takes it from.
    if (st < 200 || st > 299) return;
    std::string contentType;
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), "Content-Type") == 0) {
        contentType = v;
        break;
      }
    // A substring test, so "text/event-stream; charset=utf-8" is recognised as well.
    stream = contentType.find("text/event-stream") != std::string::npos;
    logRaw("[runAnalyzeFlowOnce] chunk " + std::to_string(seg) + " attempt " + std::to_string(a.attempt) +
           ": HTTP " + std::to_string(st) + ", Content-Type=" + quoteText(contentType) +
           ", isSSE=" + (stream ? "true" : "false"));
  };
  areq.onBody = [&](std::string_view bytes) {
    if (stream) return reader.feed(bytes);
    // Checked before appending, so the buffer never grows beyond the cap. With a cap of 100 and 60
    // bytes held, 40 more fit, but 50 more stop the transfer. The flag lets the code below tell
    // this stop from a network failure.
    if (plain.size() + bytes.size() > lim.streamHoldCap) {
      tooLarge = true;
      return false;
    }
    plain.append(bytes);
    return true;
  };
  auto aresp = httpSend(areq);
  // Looked at before the transfer's own result, because a connection that broke late may already
  // have delivered the answer; the reader decides whether what it received is enough.
  if (stream) {
    // A read error ends the stream like its end does.
    auto got = reader.finish(ctx && ctx->done() ? ctx->err() : std::nullopt);
    // A stream the back end stopped feeding ends at the request's limit: said as such, and (as
    // any cut stream) not tried again.
    if (!got.ok() && !(ctx && ctx->done()) && !aresp.ok() && aresp.error().is(ErrorKind::Timeout))
      return Error(got.error().message() + "（" + noAnswerWithin(lim.analyzeRequest, aresp.error()).message() + "）");
    return got;
  }
  if (!aresp.ok()) {
    if (tooLarge) return Error::wrap("分析请求失败: ", Error("answer larger than " + std::to_string(lim.streamHoldCap) + " bytes"));
    return requestFailure(ctx, "分析请求失败: ", aresp.error(), lim.analyzeRequest);
  }
  status = aresp->status;
  if (status < 200 || status > 299) return analyzeHTTPError("分析请求", status, plain);
  std::string perr;
  auto answer = parseJson(plain, &perr);
  // Valid JSON of another kind is refused too: a body of [] gives "cannot unmarshal array into the
  // envelope".
  if (!answer || !answer->is_object()) {
    if (answer) perr = std::string("cannot unmarshal ") + answer->type_name() + " into the envelope";
    return Error::withCause("解析分析响应失败: " + perr + ", 原始: " + plain, Error(perr));
  }
  // A success without an analysis field returns empty text, not an error, so the caller has to
  // cope with an empty result.
  if (jsonBool(*answer, "success")) {
    const json d = answer->contains("data") ? (*answer)["data"] : json();
    return textField(d, "analysis");
  }
  std::string msg = textField(*answer, "message");
  if (msg.empty()) msg = plain;
  auto codeIt = answer->find("code");
  // Compared as a double, so 4023 and 4023.0 both match, while the text "4023" does not and ends
  // as an ordinary failure. The separate error lets callers tell a lack of tokens from a failed
  // analysis.
  if (codeIt != answer->end() && codeIt->is_number() && codeIt->get<double>() == 4023)
    return insufficientTokensError(msg);
  return Error("分析失败: " + msg);
}

}  // namespace q
