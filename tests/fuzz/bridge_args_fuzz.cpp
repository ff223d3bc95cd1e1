// A call's body as the page sends it, decoded into each kind of typed argument the operations take,
// then answered and dumped the way both transports do.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/registry.h"
#include "platform/bridge_protocol.h"

namespace {

const q::OperationRegistry& registry() {
  static const q::OperationRegistry* reg = [] {
    auto* r = new q::OperationRegistry();
    r->add("Text", [](const std::string& a, const std::string& b) { return a + b; });
    r->add("Flags", [](bool a, double b, std::int64_t c, int d) { return (a ? 1 : 0) + b + static_cast<double>(c) + d; });
    r->add("Value", [](const std::string& dir, const q::json& v) { return q::json{{"dir", dir}, {"v", v}}; });
    r->add("Names", [](const std::vector<std::string>& names) { return names; });
    r->add("Nothing", [] {});
    return r;
  }();
  return *reg;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const names[] = {"Text", "Flags", "Value", "Names", "Nothing", "Missing"};
  const std::string name = names[data[0] % 6];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const q::CallOutcome out = registry().callWithBody(name, body);
  (void)q::dumpJson(q::envelopeOf(out));
  return 0;
}
