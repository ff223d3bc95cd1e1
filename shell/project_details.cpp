/*
 * Turns the page's project form from JSON into ProjectDetails, checks it and turns it back into
 * JSON. ValidateProjectDetails drives the path: text that cannot be decoded becomes an Error,
 * while broken form rules come back as an ordinary result with `success` false and one message per
 * field. The read helpers return nullopt for success and a message otherwise.
 */
#include "shell/project_details.h"

#include <cctype>
#include <cstdint>
#include <optional>

#include "shell/text.h"

namespace q {

namespace {

// Equal lengths are required first, so one index serves both. The unsigned char casts matter
// because tolower is undefined for negative values other than EOF.
bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string typeError(const json& v, const std::string& field, const char* want) {
  return std::string("cannot unmarshal ") + v.type_name() + " into field " + field + " of type " + want;
}

// Null counts as success and leaves `out` as it was.
std::optional<std::string> readText(const json& v, const char* field, std::string& out) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return typeError(v, field, "string");
  out = v.get<std::string>();
  return std::nullopt;
}

// `has` keeps null apart from an empty list: null gives false, [] gives true with no entries. A
// null element becomes an empty string, so ["A", null] yields two entries.
std::optional<std::string> readList(const json& v, const char* field, std::vector<std::string>& out, bool& has) {
  if (v.is_null()) {
    out.clear();
    has = false;
    return std::nullopt;
  }
  if (!v.is_array()) return typeError(v, field, "[]string");
  out.clear();
  for (const auto& e : v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      return typeError(e, field, "string");
    }
  }
  has = true;
  return std::nullopt;
}

}  // namespace

Result<ProjectDetails> decodeProjectDetails(const std::string& text) {
  std::string perr;
  auto j = parseJson(text, &perr);
  if (!j) return Error(perr);
  ProjectDetails d;
  // A bare null decodes to default details instead of an error.
  if (j->is_null()) return d;
  if (!j->is_object()) return Error(std::string("cannot unmarshal ") + j->type_name() + " into ProjectDetails");
  for (const auto& [k, v] : j->items()) {
    std::optional<std::string> err;
    if (iequal(k, "project_name")) {
      err = readText(v, "project_name", d.ProjectName);
    } else if (iequal(k, "movie_tile")) {
      err = readText(v, "movie_tile", d.MovieTitle);
    } else if (iequal(k, "synopsis")) {
      err = readText(v, "synopsis", d.Synopsis);
    } else if (iequal(k, "directors")) {
      err = readList(v, "directors", d.Directors, d.hasDirectors);
    } else if (iequal(k, "characters")) {
      err = readList(v, "characters", d.Characters, d.hasCharacters);
    } else if (iequal(k, "movie_stills_count")) {
      // Unsigned is tested first because is_number_integer also accepts unsigned values:
      // 9223372036854775808 is refused here instead of wrapping to a negative count. A fraction
      // such as 2.5 matches neither test and is an error.
      if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) err = typeError(v, "movie_stills_count", "int");
        else d.MovieStillsCount = static_cast<std::int64_t>(u);
      } else if (v.is_number_integer()) {
        d.MovieStillsCount = v.get<std::int64_t>();
      } else if (!v.is_null()) {
        err = typeError(v, "movie_stills_count", "int");
      }
    } else if (iequal(k, "video_path")) {
      err = readText(v, "video_path", d.VideoPath);
    }
    // The first bad field ends decoding; unknown keys leave `err` empty and are skipped.
    if (err) return Error(*err);
  }
  return d;
}

// Lists that were null go out as null again, and empty ones as [].
json projectDetailsToJson(const ProjectDetails& d) {
  return {{"project_name", d.ProjectName},
          {"movie_tile", d.MovieTitle},
          {"synopsis", d.Synopsis},
          {"directors", d.hasDirectors ? json(d.Directors) : json(nullptr)},
          {"characters", d.hasCharacters ? json(d.Characters) : json(nullptr)},
          {"movie_stills_count", d.MovieStillsCount},
          {"video_path", d.VideoPath}};
}

Result<json> ValidateProjectDetails(const std::string& projectJson) {
  auto d = decodeProjectDetails(projectJson);
  if (!d.ok()) return Error("解析数据失败: " + d.error().message());
  json errors = json::object();
  if (trimSpace(d->ProjectName).empty()) errors["project_name"] = "项目名称不能为空，请输入合法的项目标记名称";
  if (trimSpace(d->MovieTitle).empty()) errors["movie_tile"] = "电影原片名称不能为空，这协助AI匹配正确的媒体元资源";
  // The untrimmed synopsis is measured, and both limits are allowed: 50 and 1000 pass, 49 and 1001
  // fail.
  const std::size_t n = utf8Length(d->Synopsis);
  if (n < 50 || n > 1000)
    errors["synopsis"] = "电影简介字数必须在 50~1000 字区间中。（当前字数：" + std::to_string(n) + "字）";
  // This message goes under `video`, not the input key `video_path`.
  if (d->VideoPath.empty()) errors["video"] = "⚠ 请先在本区域关联导入一个支持大小的视频原片";
  if (!errors.empty()) return json{{"success", false}, {"errors", errors}};
  return json{{"success", true}, {"message", "项目详情已保存成功！正在自动同步至AI工作流..."}, {"data", projectDetailsToJson(*d)}};
}

std::string Greet(const std::string& name) { return "Hello " + name + ", It's show time!"; }

}  // namespace q
