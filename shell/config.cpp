/*
 * Finds the program's folder, decodes config.json there into a tenant code and a debug flag, and
 * keeps the back-end base address. The configuration sits in a slot filled once, together with the
 * text to report, so a failed read is kept just like a good one. The folder override, the slot
 * pointer and the base address each have their own mutex. An override must be set before the first
 * configuration read, since a filled slot does not look at the folder again.
 */
#include "shell/config.h"

#include <unistd.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/beneath.h"
#include "core/files.h"
#include "core/json.h"

namespace q {

const char* const kDefaultApiBase = "http://localhost";

namespace {

// The shared values here are function-local statics, built on first use, so code running during
// static initialization of another file can call in without depending on link order.
std::mutex& appDirMu() {
  static std::mutex m;
  return m;
}
std::string& appDirOverride() {
  static std::string s;
  return s;
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The flag and the value it guards live together, so replacing the slot also renews the right to
// read once; a once_flag cannot be reset.
struct ConfigSlot {
  std::once_flag once;
  std::pair<TenantConfig, std::string> value;
};
std::mutex& slotMu() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ConfigSlot>& slot() {
  static auto s = std::make_shared<ConfigSlot>();
  return s;
}

std::shared_mutex& apiBaseMu() {
  static std::shared_mutex m;
  return m;
}
std::string& apiBase() {
  static std::string s;
  return s;
}

}  // namespace

void setAppDirOverride(const std::filesystem::path& dir) {
  std::lock_guard<std::mutex> lk(appDirMu());
  appDirOverride() = dir.string();
}

std::string appDirStatic() {
  {
    std::lock_guard<std::mutex> lk(appDirMu());
    // Returns a copy made under the lock. An empty override counts as none and falls through to
    // the executable's folder.
    if (!appDirOverride().empty()) return appDirOverride();
  }
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return ".";
  return exe.parent_path().string();
}

// Splits the path into folder and name for pathBeneath; a bare "config.json" has no parent and is
// looked up in ".".
std::pair<TenantConfig, std::string> readTenantConfigFile(const std::filesystem::path& path) {
  auto file = pathBeneath(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."), path.filename(),
                          MakeFolders::None, 0755, "程序");
  if (!file.ok()) {
    return {TenantConfig{}, "配置文件 config.json 读取失败（路径: " + path.string() + "）：" + file.error().message()};
  }
  return readTenantConfigFile(*file);
}

std::pair<TenantConfig, std::string> readTenantConfigFile(const BeneathPath& file) {
  auto content = readFile(file, kTenantConfigMaxBytes);
  if (!content.ok()) {
    return {TenantConfig{},
            "配置文件 config.json 读取失败（路径: " + file.shown().string() + "）：" + content.error().message()};
  }
  // A view into content, which must outlive the parse. A leading UTF-8 byte order mark is skipped
  // here, as editors may add one and it is no part of the JSON.
  std::string_view text = *content;
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    text.remove_prefix(3);
  }
  std::string perr;
  auto parsed = parseOrderedJson(text, &perr);
  // Failures return a fresh TenantConfig, so fields read before a wrongly typed one are dropped.
  auto fail = [](const std::string& why) {
    return std::pair<TenantConfig, std::string>{TenantConfig{}, "配置文件 config.json 解析失败：" + why};
  };
  if (!parsed) return fail(perr);
  TenantConfig cfg;
  if (!parsed->is_null()) {
    if (!parsed->is_object()) {
      return fail(std::string("cannot unmarshal ") + parsed->type_name() + " into tenantConfig");
    }
    // Keys match without regard to case; a later key overrides an earlier one.
    for (const auto& [key, value] : parsed->items()) {
      const std::string k = lower(key);
      if (k == "tenant_code") {
        // Null leaves what an earlier spelling of the key set: "tenant_code": "a" followed by
        // "TENANT_CODE": null keeps "a".
        if (value.is_null()) continue;
        if (!value.is_string())
          return fail(std::string("cannot unmarshal ") + value.type_name() +
                      " into field tenant_code of type string");
        cfg.TenantCode = value.get<std::string>();
      } else if (k == "debug") {
        if (value.is_null()) continue;
        if (!value.is_boolean())
          return fail(std::string("cannot unmarshal ") + value.type_name() +
                      " into field debug of type bool");
        cfg.Debug = value.get<bool>();
      }
    }
  }
  // The record goes back along with the error text, so the debug flag still counts when the tenant
  // code is missing.
  if (cfg.TenantCode.empty()) return {cfg, "配置文件 config.json 中 tenant_code 字段未配置或为空"};
  return {cfg, ""};
}

const std::pair<TenantConfig, std::string>& loadTenantConfigStatic() {
  std::shared_ptr<ConfigSlot> s;
  {
    // The lock covers just the pointer copy, not the file read. The copy keeps this slot alive if
    // a reset swaps in another meanwhile.
    std::lock_guard<std::mutex> lk(slotMu());
    s = slot();
  }
  // Callers arriving during the first read wait here and then see the finished value.
  std::call_once(s->once, [&] {
    s->value = readTenantConfigFile(std::filesystem::path(appDirStatic()) / "config.json");
  });
  // Slots are never freed while the process runs (resets only happen in tests), so the reference
  // stays valid.
  static std::mutex keepMu;
  static std::vector<std::shared_ptr<ConfigSlot>> keep;
  {
    std::lock_guard<std::mutex> lk(keepMu);
    // Repeated calls with the same slot add nothing, so the list grows when a reset brings in a
    // new slot.
    if (keep.empty() || keep.back() != s) keep.push_back(s);
  }
  return s->value;
}

void resetTenantConfigForTesting() {
  std::lock_guard<std::mutex> lk(slotMu());
  slot() = std::make_shared<ConfigSlot>();
}

std::string tenantHeaderValue() { return loadTenantConfigStatic().first.TenantCode; }

std::string GetTenantCode() {
  const auto& [cfg, err] = loadTenantConfigStatic();
  json j;
  j["code"] = cfg.TenantCode;
  j["error"] = err;
  j["success"] = !cfg.TenantCode.empty() && err.empty();
  return dumpJson(j);
}

bool GetDebugMode() { return loadTenantConfigStatic().first.Debug; }

std::string SetApiBase(const std::string& base) {
  // Trailing slashes go, so "///" becomes empty, and getApiBase then answers with the default.
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  {
    std::unique_lock<std::shared_mutex> lk(apiBaseMu());
    apiBase() = b;
  }
  json j;
  j["apiBase"] = b;
  j["error"] = "";
  j["success"] = true;
  return dumpJson(j);
}

std::string getApiBase() {
  // Readers share the lock; the text is copied out before it is released, as SetApiBase may
  // replace it right after.
  std::shared_lock<std::shared_mutex> lk(apiBaseMu());
  if (apiBase().empty()) return kDefaultApiBase;
  return apiBase();
}

}  // namespace q
