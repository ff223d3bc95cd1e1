/*
 * Asks the back end about a project's film and picks single values out of its JSON answers.
 * backendGet sends the request and insists on an object, backendData reduces that to the "data" of
 * a successful answer, and the look-ups search it. A timeout or cancellation travels up as an
 * error, while other failures end as "no value". The wait limit applies to each request, so
 * lookupFilmPath, which may send two, can take twice as long.
 */
#include "media/project_film.h"

#include <filesystem>

#include "core/http.h"
#include "core/numbers.h"
#include "media/ffmpeg_paths.h"
#include "shell/backend.h"
#include "shell/config.h"

namespace q {

namespace {

// An answer that counts: the envelope says success. None for any other answer or failure; the
// error only for a back end that did not answer in time (or a look-up cancelled).
Result<std::optional<json>> backendData(const std::string& apiBase, const std::string& token, const std::string& path,
                                        const LookupWait& wait) {
  auto r = backendGet(apiBase, token, path, wait);
  if (!r.ok()) {
    // Any other failure, such as a refused connection or an unreadable body, reads as "no answer",
    // which lets lookupFilmPath go on to its second source.
    if (r.error().is(ErrorKind::Timeout) || r.error().is(ErrorKind::Cancelled)) return r.error();
    return std::optional<json>();
  }
  auto it = r->find("success");
  // Only a JSON true counts; 1 or "true" is treated as no success.
  if (it == r->end() || !it->is_boolean() || !it->get<bool>()) return std::optional<json>();
  auto d = r->find("data");
  // Success without "data" yields a JSON null inside the optional, which the callers' object
  // checks then turn away.
  if (d == r->end()) return std::optional<json>(json(nullptr));
  return std::optional<json>(*d);
}

// Accepts any JSON value: a non-object, a missing key or a value that is not text gives "", so
// callers need no checks of their own.
std::string nonBlankText(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return trimCopy(it->get<std::string>());
}

}  // namespace

// Dividing as double keeps part seconds: 1500 ms is 1.5, where whole-number division would give 1.
// The cause's kind must survive, because backendData tests for Timeout.
Error noAnswerWithin(std::chrono::milliseconds limit, const Error& cause) {
  return Error::withCause("超过 " + formatShortest(static_cast<double>(limit.count()) / 1000.0) + " 秒无响应", cause);
}

Result<json> backendGet(const std::string& apiBase, const std::string& token, const std::string& path,
                        const LookupWait& wait) {
  HttpRequest req;
  req.method = "GET";
  req.url = joinApi(apiBase, path);
  // Catches an address without a scheme, as an empty apiBase would leave, before anything is sent.
  if (req.url.find("://") == std::string::npos) return Error("create request: unsupported URL " + req.url);
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  const std::string tenant = tenantHeaderValue();
  if (!tenant.empty()) req.headers.emplace_back("X-Tenant-Code", tenant);
  req.timeout = wait.limit;
  req.ctx = wait.ctx;
  req.maxBodyBytes = kHttpMemoryBodyBytes;
  auto resp = httpSend(req);
  if (!resp.ok()) {
    // Looked at before the response's own error, so a look-up that was ended reports the context's
    // reason, which backendData recognises, and not a wrapped request failure.
    if (wait.ctx && wait.ctx->done()) return *wait.ctx->err();
    if (resp.error().is(ErrorKind::Timeout)) return noAnswerWithin(wait.limit, resp.error());
    return Error::wrap("request failed: ", resp.error());
  }
  std::string perr;
  auto parsed = parseJson(resp->body, &perr);
  if (!parsed) return Error("parse response: " + perr + " (body: " + quoteBody(resp->body) + ")");
  // A bare null counts as an empty object, so a caller's find() works and simply finds nothing.
  if (parsed->is_null()) return json::object();
  if (!parsed->is_object()) {
    return Error(std::string("parse response: cannot unmarshal ") + parsed->type_name() + " into object (body: " +
                 quoteBody(resp->body) + ")");
  }
  return std::move(*parsed);
}

Result<std::string> lookupFilmPath(const std::string& code, const std::string& token, const std::string& apiBase,
                                   const LookupWait& wait) {
  const std::string q = escapeQueryValue(code);
  // The project setting has priority; the detail is requested only when the setting gives no
  // usable text.
  auto setting = backendData(apiBase, token, "/desktop/project/setting?project_code=" + q + "&key=video_path", wait);
  if (!setting.ok()) return setting.error();
  if (*setting) {
    if (std::string v = nonBlankText(**setting, "value"); !v.empty()) return v;
  }
  auto detail = backendData(apiBase, token, "/desktop/project/detail?project_code=" + q, wait);
  if (!detail.ok()) return detail.error();
  if (*detail && (*detail)->is_object()) {
    const json& d = **detail;
    auto p = d.find("project");
    if (p != d.end() && p->is_object()) {
      auto fi = p->find("file_info");
      json info;
      if (fi != p->end() && fi->is_string()) {
        // "file_info" may arrive as JSON text inside the JSON. Text that does not parse becomes
        // null, from which nonBlankText reads "".
        info = parseJson(fi->get<std::string>()).value_or(json());
      } else if (fi != p->end() && fi->is_object()) {
        info = *fi;
      }
      std::string v = nonBlankText(info, "video_path");
      if (v.empty()) v = nonBlankText(info, "path");
      if (!v.empty()) return v;
    }
  }
  return std::string();
}

// lookupFilmPath does not check what it returns, so its result belongs here before a tool gets it.
// A relative path is refused because it would depend on the working directory.
bool isUsableFilmPath(const std::string& path) {
  return !path.empty() && std::filesystem::path(path).is_absolute() && isRegularFile(path);
}

Result<std::optional<PieceTimes>> lookupPieceTimes(const std::string& code, int index, const std::string& token,
                                                   const std::string& apiBase, const LookupWait& wait) {
  using Answer = std::optional<PieceTimes>;
  auto d = backendData(apiBase, token, "/desktop/video/analysis/segments?project_code=" + escapeQueryValue(code), wait);
  if (!d.ok()) return d.error();
  if (!*d || !(*d)->is_object()) return Answer();
  const json& data = **d;
  auto segs = data.find("segments");
  if (segs == data.end() || !segs->is_array()) return Answer();
  for (const auto& s : *segs) {
    if (!s.is_object() || intVal(s, "index") != index) continue;
    PieceTimes p;
    auto a = s.find("start_time"), b = s.find("end_time");
    if (a != s.end() && a->is_string()) p.start = a->get<std::string>();
    if (b != s.end() && b->is_string()) p.end = b->get<std::string>();
    // The first row with the index decides: if one of its times is missing, a later row with the
    // same index is not tried.
    if (p.start.empty() || p.end.empty()) return Answer();
    return Answer(p);
  }
  return Answer();
}

}  // namespace q
