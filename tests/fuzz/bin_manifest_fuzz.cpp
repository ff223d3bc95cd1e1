// The tool manifest: any bytes as the back end's answer, then every name through the bin check.
#include <cstddef>
#include <cstdint>
#include <string>

#include "library/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  auto m = q::parseBinManifestEnvelope(body);
  if (m.ok()) {
    for (const auto& f : m->files) (void)q::binTargetPath("/nonexistent-bin", f.filename);
  }
  return 0;
}
