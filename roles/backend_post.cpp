/*
 * Builds one JSON request from its parts, sends it and sorts the outcome into a PostResult. The
 * HTTP status is not looked at here, so callers must check it in the response.
 */
#include "roles/backend_post.h"

#include <algorithm>

#include "shell/backend.h"
#include "shell/config.h"

namespace q {

PostResult postBackendJSON(const std::string& apiBase, const std::string& path, const std::string& token,
                           const json& body, std::chrono::milliseconds limit) {
  return sendBackendJSON("POST", apiBase, path, token, body, limit);
}

PostResult sendBackendJSON(const std::string& method, const std::string& apiBase, const std::string& path,
                           const std::string& token, const std::optional<json>& body, std::chrono::milliseconds limit) {
  PostResult out;
  HttpRequest req;
  req.method = method;
  req.url = joinApi(apiBase, path);
  // Checked on the joined address, before anything is sent, so a base without a scheme shows as
  // buildFailed and not as a failed exchange.
  if (req.url.rfind("http://", 0) != 0 && req.url.rfind("https://", 0) != 0) {
    out.buildFailed = true;
    out.error = Error("unsupported protocol scheme: " + req.url);
    return out;
  }
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  if (const std::string t = tenantHeaderValue(); !t.empty()) req.headers.emplace_back("X-Tenant-Code", t);
  if (body) req.body = dumpJson(*body);
  req.timeout = limit;
  auto resp = httpSend(req);
  if (!resp.ok()) {
    out.error = resp.error();
    // PostResult::ok() goes by the message, so a failure with an empty one would pass for success;
    // the kind is kept.
    if (out.error.message().empty()) out.error = Error("request failed", out.error.kind());
    return out;
  }
  out.response = std::move(*resp);
  return out;
}

}  // namespace q
