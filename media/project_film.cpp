#include "media/project_film.h"

#include <filesystem>

#include "core/http.h"
#include "core/json.h"
#include "core/numbers.h"
#include "media/ffmpeg_paths.h"
#include "shell/backend.h"

namespace q {

namespace {

// An answer that counts: the request went through and the envelope says success.
std::optional<json> backendData(const std::string& apiBase, const std::string& token, const std::string& path) {
  auto r = chunkedStateHTTPCall("GET", apiBase, token, path, std::nullopt);
  if (!r.ok() || !r->is_object()) return std::nullopt;
  auto it = r->find("success");
  if (it == r->end() || !it->is_boolean() || !it->get<bool>()) return std::nullopt;
  auto d = r->find("data");
  if (d == r->end()) return json(nullptr);
  return *d;
}

std::string nonBlankText(const json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return trimCopy(it->get<std::string>());
}

}  // namespace

std::string filmPath(const std::string& code, const std::string& token, const std::string& apiBase) {
  const std::string q = escapeQueryValue(code);
  if (auto d = backendData(apiBase, token, "/desktop/project/setting?project_code=" + q + "&key=video_path")) {
    if (std::string v = nonBlankText(*d, "value"); !v.empty()) return v;
  }
  if (auto d = backendData(apiBase, token, "/desktop/project/detail?project_code=" + q)) {
    if (d->is_object()) {
      auto p = d->find("project");
      if (p != d->end() && p->is_object()) {
        auto fi = p->find("file_info");
        json info;
        if (fi != p->end() && fi->is_string()) {
          info = parseJson(fi->get<std::string>()).value_or(json());
        } else if (fi != p->end() && fi->is_object()) {
          info = *fi;
        }
        std::string v = nonBlankText(info, "video_path");
        if (v.empty()) v = nonBlankText(info, "path");
        if (!v.empty()) return v;
      }
    }
  }
  return "";
}

bool isUsableFilmPath(const std::string& path) {
  return !path.empty() && std::filesystem::path(path).is_absolute() && isRegularFile(path);
}

std::optional<PieceTimes> pieceTimes(const std::string& code, int index, const std::string& token,
                                     const std::string& apiBase) {
  auto d = backendData(apiBase, token, "/desktop/video/analysis/segments?project_code=" + escapeQueryValue(code));
  if (!d || !d->is_object()) return std::nullopt;
  auto segs = d->find("segments");
  if (segs == d->end() || !segs->is_array()) return std::nullopt;
  for (const auto& s : *segs) {
    if (!s.is_object() || intVal(s, "index") != index) continue;
    PieceTimes p;
    auto a = s.find("start_time"), b = s.find("end_time");
    if (a != s.end() && a->is_string()) p.start = a->get<std::string>();
    if (b != s.end() && b->is_string()) p.end = b->get<std::string>();
    if (p.start.empty() || p.end.empty()) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

}  // namespace q
