/*
 * Turns the back end's JSON into manifest structs and decides which sizes and names may be used.
 * The field readers give defaults or clamped numbers instead of failing, so an odd value reaches
 * the later checks: checkBinFileSize for the size and binTargetPath for the place on disk.
 */
#include "library/manifest.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>

#include "core/files.h"

namespace q {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kInt64Max = std::numeric_limits<std::int64_t>::max();

std::int64_t int64Of(const json& j, const char* k) {
  if (!j.is_object() || !j.contains(k)) return 0;
  const json& v = j[k];
  // Unsigned values are handled apart because one above the signed maximum would turn negative in
  // a plain conversion.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(kInt64Max) ? kInt64Max : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Converting a double outside the 64-bit range is undefined, so the cut is made at 9e18, just
    // below 2^63. A size of 1e19 becomes kInt64Max, which checkBinFileSize then refuses.
    if (d >= 9e18) return kInt64Max;
    if (d <= -9e18) return -kInt64Max;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

int intOf(const json& j, const char* k) {
  const std::int64_t v = int64Of(j, k);
  // 3000000000 becomes 2147483647 instead of wrapping to a negative number.
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

binFileManifest binFileFromJson(const json& j) {
  binFileManifest f;
  f.filename = jsonString(j, "filename");
  f.fileSize = int64Of(j, "fileSize");
  f.sha256 = jsonString(j, "sha256");
  f.downloadUrl = jsonString(j, "downloadUrl");
  f.sortOrder = intOf(j, "sortOrder");
  f.componentType = jsonString(j, "componentType");
  return f;
}

Status checkBinFileSize(const binFileManifest& f) {
  if (f.fileSize >= 0 && f.fileSize <= kMaxBinFileBytes) return Status::OK();
  return Status(Error("文件大小超出范围：" + f.filename + ": " + std::to_string(f.fileSize)));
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
  m.fileCount = intOf(data, "fileCount");
  m.publishedAt = jsonString(data, "publishedAt");
  // A missing or mistyped "files" gives an empty list, not an error.
  if (data.is_object() && data.contains("files") && data["files"].is_array()) {
    for (const auto& f : data["files"]) m.files.push_back(binFileFromJson(f));
  }
  return m;
}

Result<std::string> binTargetPath(const std::string& binDir, const std::string& filename) {
  const Error bad("文件名无效：" + filename);
  if (filename.empty() || filename.find('\0') != std::string::npos) return bad;
  // Refuses drive forms such as "C:x", which contain no separator to give them away.
  if (filename.size() >= 2 && std::isalpha(static_cast<unsigned char>(filename[0])) && filename[1] == ':') return bad;
  fs::path rel;
  std::size_t start = 0;
  for (;;) {
    const std::size_t cut = filename.find_first_of("\\/", start);
    const std::string part = filename.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    // An empty part means a leading, doubled or trailing separator, so "/a", "a//b" and "a/" are
    // refused, while "models\a.bin" gives the parts "models" and "a.bin".
    if (part.empty() || part == "." || part == "..") return bad;
    rel /= part;
    if (cut == std::string::npos) break;
    start = cut + 1;
  }
  const fs::path target = fs::path(binDir) / rel;
  // The joined path is checked as well, in addition to the check of its parts.
  if (!isInsideDir(target, binDir)) return bad;
  return target.string();
}

}  // namespace q
