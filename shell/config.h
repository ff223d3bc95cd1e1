// Tenant configuration from "config.json" beside the program, read once per process, and the
// back-end base address the page hands over at start.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <utility>

namespace q {

class BeneathPath;

// The bound of config.json: a tenant code and a flag.
inline constexpr std::size_t kTenantConfigMaxBytes = std::size_t{1} << 20;

struct TenantConfig {
  std::string TenantCode;
  bool Debug = false;
};

// The folder of the running program ("." when unknown). Tests and the harness may point it
// elsewhere before anything reads it.
std::string appDirStatic();
void setAppDirOverride(const std::filesystem::path& dir);

// Reads and decodes one config file (no caching): the record and the text to report. The file is
// opened the one way (core/files.h): a link, FIFO, device, socket or folder at its name, or a file
// over kTenantConfigMaxBytes, is a failure to read, reported at once.
std::pair<TenantConfig, std::string> readTenantConfigFile(const BeneathPath& file);
// The same for `path` below its folder (which may itself be a link).
std::pair<TenantConfig, std::string> readTenantConfigFile(const std::filesystem::path& path);
// The process's configuration: read on first use, then kept even when the file changes.
const std::pair<TenantConfig, std::string>& loadTenantConfigStatic();
// Forget the kept configuration so the next reader reads the file again (tests only).
void resetTenantConfigForTesting();

// The tenant header's value, empty when none is configured.
std::string tenantHeaderValue();

std::string GetTenantCode();
bool GetDebugMode();
std::string SetApiBase(const std::string& base);
std::string getApiBase();
extern const char* const kDefaultApiBase;

}  // namespace q
