/*
 * Turns a call's JSON body into an argument array and runs the handler stored under the name. Body
 * text goes through decodeCallArguments and then call, where a handler made by add decodes each
 * argument with its parameter type's ArgDecoder. Failures on that path come back as a CallOutcome
 * with an error text.
 */
#include "core/registry.h"

#include <cmath>

namespace q {

namespace detail {
bool ArgDecoder<std::int64_t>::decode(const json& j, std::int64_t& out) {
  if (j.is_null()) return out = 0, true;
  if (j.is_number_integer()) {
    // Read as signed, a value above INT64_MAX would wrap to a negative number, so
    // 9223372036854775808 is refused.
    if (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
      return false;
    out = j.get<std::int64_t>();
    return true;
  }
  if (j.is_number_float()) {
    // Page numbers are doubles; accept whole values only.
    const double d = j.get<double>();
    // The range is tested before the cast because casting an out-of-range double is undefined: 3.0
    // gives 3, while 3.5 and 1e19 are refused.
    if (!std::isfinite(d) || std::floor(d) != d || d < -9.2e18 || d > 9.2e18) return false;
    out = static_cast<std::int64_t>(d);
    return true;
  }
  return false;
}
}  // namespace detail

Result<json> decodeCallArguments(std::string_view body) {
  if (auto deep = jsonTooDeep(body)) return Error("bridge: " + *deep);
  auto args = parseJson(body);
  if (!args || !args->is_array()) return Error("bridge: the body must be a JSON array");
  return std::move(*args);
}

// A second registration under the same name replaces the first.
void OperationRegistry::addRaw(const std::string& name, Handler h) { ops_[name] = std::move(h); }

bool OperationRegistry::has(const std::string& name) const { return ops_.count(name) != 0; }

std::vector<std::string> OperationRegistry::names() const {
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const auto& [k, v] : ops_) out.push_back(k);
  return out;
}

CallOutcome OperationRegistry::call(const std::string& name, const json& args) const {
  auto it = ops_.find(name);
  if (it == ops_.end()) return {false, nullptr, "unknown operation '" + name + "'"};
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return {false, nullptr, std::string(name) + ": " + e.what()};
  } catch (...) {
    return {false, nullptr, std::string(name) + ": unknown failure"};
  }
}

CallOutcome OperationRegistry::callWithBody(const std::string& name, std::string_view body) const {
  auto args = decodeCallArguments(body);
  if (!args.ok()) return {false, nullptr, args.error().message()};
  return call(name, *args);
}

}  // namespace q
