/*
 * Stores the input in a temporary file and reads it back as a tenant configuration. The process id
 * in the name keeps fuzzers running side by side off each other's file.
 */
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/files.h"
#include "shell/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quimbrel-fuzz-config-" + std::to_string(::getpid()) + ".json");
  (void)q::writeFile(file, std::string_view(reinterpret_cast<const char*>(data), size), 0600);
  auto [cfg, err] = q::readTenantConfigFile(file);
  if (cfg.TenantCode.empty() && err.empty()) __builtin_trap();  // an empty code always says why
  return 0;
}
