// JSON requests of the naming and search paths: POST with bearer token and tenant header under a
// limit of the caller's, and a decoder for what the back end or the AI answers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace q {

// Deeper answers are refused: the decoder recurses.
inline constexpr int kBackendJsonMaxDepth = 128;

// The outcome of one POST: a request that could not be made, a failed exchange, or the answer.
struct PostResult {
  bool buildFailed = false;  // the request could not be made (bad address)
  Error error;               // set when the exchange failed
  HttpResponse response;
  bool ok() const { return error.message().empty() && !buildFailed; }
};

// POST base + path (trailing "/" of the base removed) with the JSON body.
PostResult postBackendJSON(const std::string& apiBase, const std::string& path, const std::string& token,
                           const json& body, std::chrono::milliseconds limit);

// Decodes JSON with a nesting cap; none on failure, with the reason in *error.
std::optional<json> parseBackendJson(std::string_view text, std::string* error = nullptr);

// The back end's envelope as the naming paths read it.
struct Envelope {
  std::int64_t code = 0;
  bool success = false;
  std::string message;
  json data;
};
// An object with optional "code", "success", "message", "data"; none when the text is not such.
std::optional<Envelope> decodeEnvelope(std::string_view body, std::string* error = nullptr);

}  // namespace q
