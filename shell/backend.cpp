/*
 * Sends one JSON request to the back end and turns the answer into a JSON object or an error that
 * quotes the body. The tenant header comes from the configuration kept by shell/config. The number
 * readers then take fields from such an object, giving 0 for a missing or non-numeric field, so
 * callers need no checks of their own.
 */
#include "shell/backend.h"

#include <cmath>
#include <limits>

#include "core/http.h"
#include "core/numbers.h"
#include "shell/config.h"

namespace q {

std::chrono::milliseconds kBackendCallTimeout{15000};

// Counts bytes: a body of 5000 with a cap of 4096 gives its first 4096 bytes and "...(904 more
// bytes)".
std::string quoteBody(const std::string& body, std::size_t cap) {
  if (body.size() <= cap) return body;
  return body.substr(0, cap) + "...(" + std::to_string(body.size() - cap) + " more bytes)";
}

std::string joinApi(const std::string& base, const std::string& path) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b + path;
}

Result<json> chunkedStateHTTPCall(const std::string& method, const std::string& apiBase,
                                  const std::string& token, const std::string& path,
                                  const std::optional<json>& body) {
  HttpRequest req;
  req.method = method;
  req.url = joinApi(apiBase, path);
  if (body) {
    req.body = dumpJsonHtmlSafe(*body);
  }
  // Ends a call with no scheme in its address before anything is sent: the base "localhost" joins
  // to "localhost/x", which lacks "://".
  if (req.method.empty() || req.url.find("://") == std::string::npos) {
    return Error::wrap("create request: ", Error("unsupported URL " + req.url));
  }
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  const std::string tenant = tenantHeaderValue();
  if (!tenant.empty()) req.headers.emplace_back("X-Tenant-Code", tenant);
  req.timeout = kBackendCallTimeout;  // bound to no caller's cancellation on purpose

  auto resp = httpSend(req);
  if (!resp.ok()) return Error::wrap("request failed: ", resp.error());

  const std::string& text = resp->body;
  std::string perr;
  auto parsed = parseJson(text, &perr);  // deep values copy and dump recursively
  if (!parsed) {
    return Error::withCause("parse response: " + perr + " (body: " + quoteBody(text) + ")",
                            Error(perr));
  }
  // A null answer counts as an empty object, so callers can look up keys without a separate case.
  if (parsed->is_null()) return json::object();
  if (!parsed->is_object()) {
    std::string why = std::string("cannot unmarshal ") + parsed->type_name() + " into object";
    return Error::withCause("parse response: " + why + " (body: " + quoteBody(text) + ")",
                            Error(why));
  }
  return std::move(*parsed);
}

double floatVal(const json& obj, const std::string& key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return 0;
  return it->get<double>();
}

std::int64_t intVal(const json& obj, const std::string& key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  if (it == obj.end()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    // Clamped, since a value above the signed maximum would turn negative in the cast.
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    // Drops the fraction toward zero: 2.9 gives 2 and -2.9 gives -2.
    const double d = std::trunc(it->get<double>());
    if (!std::isfinite(d)) return 0;
    // The bound is 2^63, as the signed maximum itself has no exact double. Casting a double at or
    // above it is undefined, so the limits are returned before the cast below.
    if (d >= 9.223372036854775807e18) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.223372036854775808e18) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

}  // namespace q
