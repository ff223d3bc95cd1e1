/*
 * Reads and writes the back end's records of a project's analysis over HTTP. The resume state goes
 * through chunkedStateHTTPCall(), and its answers are brought to one fixed shape by
 * normaliseChunkedState(). Results, violations and one of the two clear calls go through
 * postOwn(), which sets its own time limit. The functions differ in what they count as failure:
 * some read the answer's "success", one the HTTP status, others only whether an answer came.
 */
#include "analysis/state.h"

#include <cstdio>

#include "analysis/limits.h"
#include "core/http.h"
#include "core/log.h"
#include "media/debuglog.h"
#include "media/project_film.h"
#include "shell/backend.h"
#include "shell/config.h"

namespace q {

namespace {

// The three requests that build their own exchange: same headers, their own limit. One that
// reaches its limit says so, its kind kept.
Result<HttpResponse> postOwn(const std::string& apiBase, const std::string& token, const std::string& path,
                             const json& body, std::chrono::milliseconds limit) {
  // An empty token or tenant leaves its header out instead of sending it blank. The answer's body
  // is limited to 4 MiB (4 << 20 = 4194304 bytes).
  HttpRequest req;
  req.method = "POST";
  req.url = joinApi(apiBase, path);
  req.body = dumpJsonHtmlSafe(body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  const std::string tenant = tenantHeaderValue();
  if (!tenant.empty()) req.headers.emplace_back("X-Tenant-Code", tenant);
  req.timeout = limit;
  req.maxBodyBytes = 4u << 20;
  auto r = httpSend(req);
  // Only a timeout is reworded to name the limit; other errors, and answers with any HTTP status,
  // go back to the caller as they are.
  if (!r.ok() && r.error().is(ErrorKind::Timeout)) return noAnswerWithin(limit, r.error());
  return r;
}

}  // namespace

json normaliseChunkedState(const json& answer) {
  const json empty = json::object();
  // Both branches are const lvalues, so this binds without a copy. It may refer to `empty`, which
  // therefore has to be declared first and outlive it.
  const json& data = answer.is_object() && answer.contains("data") && answer["data"].is_object() ? answer["data"] : empty;
  json out = json::object();
  // The value is passed on as it came, and an answer without one gives null rather than false.
  out["success"] = answer.is_object() && answer.contains("success") ? answer["success"] : json();
  out["status"] = jsonString(data, "status");
  out["nextStartSec"] = floatVal(data, "nextStartSec");
  for (const char* k : {"currentIndex", "totalSegments", "sceneCount", "segmentCount"}) {
    auto it = data.find(k);
    // Only real JSON numbers count: 3 is kept as 3, while "3", null or an absent key gives 0, so
    // the four keys are always present.
    out[k] = it != data.end() && it->is_number() ? intVal(data, k) : 0;
  }
  return out;
}

json chunkedStateGet(const std::string& apiBase, const std::string& token, const std::string& projectCode) {
  // The code goes into the query string, hence the escaping; the POST calls carry it in a JSON
  // body instead.
  auto r = chunkedStateHTTPCall("GET", apiBase, token,
                                "/desktop/chunkedState/get?project_code=" + escapeQueryValue(projectCode), std::nullopt);
  if (!r.ok()) return {{"success", false}, {"error", r.error().message()}};
  // A refusal by the back end also passes through here: its "success" is kept, but its message is
  // not.
  return normaliseChunkedState(*r);
}

Status chunkedStateSet(const std::string& apiBase, const std::string& token, const std::string& projectCode,
                       const std::string& status, long currentIndex, double nextStartSec, long totalSegments,
                       long sceneCount, long segmentCount) {
  json body = {{"project_code", projectCode}, {"status", status},         {"currentIndex", currentIndex},
               {"nextStartSec", nextStartSec}, {"totalSegments", totalSegments}, {"sceneCount", sceneCount},
               {"segmentCount", segmentCount}};
  auto r = chunkedStateHTTPCall("POST", apiBase, token, "/desktop/chunkedState/set", body);
  if (!r.ok()) return r.error();
  // An answer alone is not enough: the state counts as saved only when the back end says so, and
  // its message becomes the error when it gives one.
  if (!jsonBool(*r, "success")) {
    std::string msg = jsonString(*r, "message");
    return Error("save state failed: " + (msg.empty() ? std::string("unknown error") : msg));
  }
  return Status::OK();
}

std::optional<json> chunkedStateRecalibrate(const std::string& apiBase, const std::string& token,
                                            const std::string& projectCode, int chunkSeconds) {
  json body = {{"project_code", projectCode}};
  // Zero or a negative length leaves the key out of the request.
  if (chunkSeconds > 0) body["chunkSeconds"] = chunkSeconds;
  auto r = chunkedStateHTTPCall("POST", apiBase, token, "/desktop/chunkedState/recalibrate", body);
  if (!r.ok()) {
    // The caller gets none both for a failed call and for a refusal; only the log tells them
    // apart.
    logRaw("[chunkedStateRecalibrate] HTTP调用失败: " + r.error().message());
    return std::nullopt;
  }
  if (jsonBool(*r, "success")) return normaliseChunkedState(*r);
  logRaw("[chunkedStateRecalibrate] 后端返回失败: " + jsonString(*r, "message"));
  return std::nullopt;
}

Status clearSegmentAnalysisPhp(const std::string& apiBase, const std::string& token, const std::string& projectCode) {
  auto r = chunkedStateHTTPCall("POST", apiBase, token, "/desktop/video/analysis/clear", json{{"project_code", projectCode}});
  if (!r.ok()) return r.error();
  // Unlike clearSegmentAnalysis(), which posts to the same path, this one reads the answer, so OK
  // means the back end confirmed the clearing.
  if (jsonBool(*r, "success")) return Status::OK();
  return Error("clear failed: " + jsonString(*r, "message"));
}

Status clearSegmentAnalysis(const std::string& apiBase, const std::string& token, const std::string& projectCode) {
  auto r = postOwn(apiBase, token, "/desktop/video/analysis/clear", json{{"project_code", projectCode}},
                   analysisLimits().clearRequest);
  if (!r.ok()) return r.error();
  return Status::OK();
}

Status saveSegmentAnalysis(const std::string& apiBase, const std::string& token, const std::string& projectCode,
                           int segmentIndex, const json& result, bool violation) {
  // This block only logs; the result is sent unchanged below, whatever its shape.
  if (result.is_object() && result.contains("scenes") && result["scenes"].is_array()) {
    int i = 0;
    for (const auto& sc : result["scenes"]) {
      if (sc.is_object())
        tsDebugLogText("[SAVE_DEBUG] saveSegmentAnalysis segIndex=" + std::to_string(segmentIndex) + " scenes[" +
                       std::to_string(i) + "]: start_time=" + jsonString(sc, "start_time") +
                       " end_time=" + jsonString(sc, "end_time"));
      // Entries that are not objects are counted as well, so the logged number stays the position
      // in the array.
      ++i;
    }
  }
  // The same index is sent under both segment keys.
  json body = {{"project_code", projectCode}, {"segment_id", segmentIndex}, {"segment_index", segmentIndex},
               {"result", result},            {"violation", violation}};
  auto r = postOwn(apiBase, token, "/desktop/video/analysis/save", body, analysisLimits().saveRequest);
  if (!r.ok()) return r.error();
  // Success is judged by the HTTP status alone: 200 passes, while 302 or 500 becomes an error
  // carrying the answer's body.
  if (r->status >= 300) return Error("保存分析结果失败: " + r->body);
  return Status::OK();
}

Status saveViolationAnalysis(const std::string& apiBase, const std::string& token, const std::string& projectCode,
                             int segmentIndex, const std::string& rawResponse, const std::string& errorMessage,
                             const std::string& startTime, const std::string& endTime,
                             const std::string& violationContext) {
  tsDebugLogText("[SAVE_DEBUG] saveViolationAnalysis segIndex=" + std::to_string(segmentIndex) +
                 " startTime=" + startTime + " endTime=" + endTime);
  json body = {{"project_code", projectCode},   {"segment_id", segmentIndex}, {"segment_index", segmentIndex},
               {"error_message", errorMessage}, {"raw_response", rawResponse}, {"start_time", startTime},
               {"end_time", endTime}};
  // Sent only when there is some context, so the key's absence means none was captured.
  if (!violationContext.empty()) body["violation_context"] = violationContext;
  auto r = postOwn(apiBase, token, "/desktop/video/analysis/saveViolation", body, analysisLimits().saveRequest);
  // An error here means that no answer came; unlike in saveSegmentAnalysis(), the HTTP status is
  // not looked at, so OK does not prove that the record was stored.
  if (!r.ok()) return r.error();
  return Status::OK();
}

}  // namespace q
