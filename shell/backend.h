// The shared JSON request to the back end, and tolerant readers of numbers in its answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/json.h"

namespace q {

// The whole exchange's limit; tests shorten it.
extern std::chrono::milliseconds kBackendCallTimeout;

// method, base address (trailing "/" removed), bearer token ("" sends none), path with its query
// already escaped, optional JSON body. Any HTTP status whose body is a JSON object is a success.
Result<json> chunkedStateHTTPCall(const std::string& method, const std::string& apiBase,
                                  const std::string& token, const std::string& path,
                                  const std::optional<json>& body);

double floatVal(const json& obj, const std::string& key);
std::int64_t intVal(const json& obj, const std::string& key);

// A response body quoted in an error text, capped so a large page cannot flood the message.
std::string quoteBody(const std::string& body, std::size_t cap = 4096);

// Joins a base address (trailing "/" removed) and a path.
std::string joinApi(const std::string& base, const std::string& path);

}  // namespace q
