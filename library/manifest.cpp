#include "library/manifest.h"

#include <cctype>
#include <filesystem>

#include "core/files.h"

namespace q {

namespace {

namespace fs = std::filesystem;

std::int64_t int64Of(const json& j, const char* k) {
  if (!j.is_object() || !j.contains(k)) return 0;
  const json& v = j[k];
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return d > -9e18 && d < 9e18 ? static_cast<std::int64_t>(d) : 0;
  }
  return 0;
}

}  // namespace

binFileManifest binFileFromJson(const json& j) {
  binFileManifest f;
  f.filename = jsonString(j, "filename");
  f.fileSize = int64Of(j, "fileSize");
  f.sha256 = jsonString(j, "sha256");
  f.downloadUrl = jsonString(j, "downloadUrl");
  f.sortOrder = static_cast<int>(int64Of(j, "sortOrder"));
  f.componentType = jsonString(j, "componentType");
  return f;
}

Result<binManifest> parseBinManifestEnvelope(const std::string& body) {
  std::string why;
  auto env = parseJson(body, &why);
  if (!env || !env->is_object()) {
    return Error("解析响应失败：" + (env ? std::string("not an object") : why) + " | body: " + body);
  }
  if (!jsonBool(*env, "success")) return Error(jsonString(*env, "message"));
  const json data = env->contains("data") ? (*env)["data"] : json();
  binManifest m;
  m.version = jsonString(data, "version");
  m.title = jsonString(data, "title");
  m.totalSize = int64Of(data, "totalSize");
  m.fileCount = static_cast<int>(int64Of(data, "fileCount"));
  m.publishedAt = jsonString(data, "publishedAt");
  if (data.is_object() && data.contains("files") && data["files"].is_array()) {
    for (const auto& f : data["files"]) m.files.push_back(binFileFromJson(f));
  }
  return m;
}

Result<std::string> binTargetPath(const std::string& binDir, const std::string& filename) {
  const Error bad("文件名无效：" + filename);
  if (filename.empty() || filename.find('\0') != std::string::npos) return bad;
  if (filename.size() >= 2 && std::isalpha(static_cast<unsigned char>(filename[0])) && filename[1] == ':') return bad;
  fs::path rel;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = filename.find_first_of("\\/", start);
    const std::string part = filename.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    if (part.empty() || part == "." || part == "..") return bad;
    rel /= part;
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  const fs::path target = fs::path(binDir) / rel;
  if (!isInsideDir(target, binDir)) return bad;
  return target.string();
}

}  // namespace q
