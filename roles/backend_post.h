// JSON requests of the naming, search and still-capture paths: bearer token and tenant header
// under a limit of the caller's, and a decoder for what the back end or the AI answers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "roles/answer_text.h"

namespace q {

// The outcome of one POST: a request that could not be made, a failed exchange, or the answer.
struct PostResult {
  bool buildFailed = false;  // the request could not be made (bad address)
  Error error;               // set when the exchange failed
  HttpResponse response;
  bool ok() const { return error.message().empty() && !buildFailed; }
};

// `method` base + path (trailing "/" of the base removed), with the JSON body when there is one.
PostResult sendBackendJSON(const std::string& method, const std::string& apiBase, const std::string& path,
                           const std::string& token, const std::optional<json>& body, std::chrono::milliseconds limit);
// POST base + path with the JSON body.
PostResult postBackendJSON(const std::string& apiBase, const std::string& path, const std::string& token,
                           const json& body, std::chrono::milliseconds limit);

}  // namespace q
