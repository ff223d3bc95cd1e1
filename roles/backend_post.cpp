#include "roles/backend_post.h"

#include <algorithm>

#include "shell/backend.h"
#include "shell/config.h"

namespace q {

namespace {

// Deepest nesting of brackets outside strings, read linearly.
int nestingDepth(std::string_view s) {
  int depth = 0, deepest = 0;
  bool inString = false, escaped = false;
  for (char c : s) {
    if (inString) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
    else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

}  // namespace

PostResult postBackendJSON(const std::string& apiBase, const std::string& path, const std::string& token,
                           const json& body, std::chrono::milliseconds limit) {
  PostResult out;
  HttpRequest req;
  req.method = "POST";
  req.url = joinApi(apiBase, path);
  if (req.url.rfind("http://", 0) != 0 && req.url.rfind("https://", 0) != 0) {
    out.buildFailed = true;
    out.error = Error("unsupported protocol scheme: " + req.url);
    return out;
  }
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (const std::string t = tenantHeaderValue(); !t.empty()) req.headers.emplace_back("X-Tenant-Code", t);
  req.body = dumpJson(body);
  req.timeout = limit;
  auto resp = httpSend(req);
  if (!resp.ok()) {
    out.error = resp.error();
    if (out.error.message().empty()) out.error = Error("request failed", out.error.kind());
    return out;
  }
  out.response = std::move(*resp);
  return out;
}

std::optional<json> parseBackendJson(std::string_view text, std::string* error) {
  if (nestingDepth(text) > kBackendJsonMaxDepth) {
    if (error) *error = "JSON nested too deeply";
    return std::nullopt;
  }
  return parseJson(text, error);
}

std::optional<Envelope> decodeEnvelope(std::string_view body, std::string* error) {
  std::string perr;
  auto j = parseBackendJson(body, &perr);
  if (!j) {
    if (error) *error = perr;
    return std::nullopt;
  }
  if (!j->is_object()) {
    if (error) *error = std::string("cannot unmarshal ") + j->type_name() + " into envelope";
    return std::nullopt;
  }
  Envelope e;
  if (auto it = j->find("code"); it != j->end() && it->is_number()) e.code = static_cast<std::int64_t>(it->get<double>());
  if (auto it = j->find("success"); it != j->end() && it->is_boolean()) e.success = it->get<bool>();
  if (auto it = j->find("message"); it != j->end() && it->is_string()) e.message = it->get<std::string>();
  if (auto it = j->find("data"); it != j->end()) e.data = *it;
  return e;
}

}  // namespace q
