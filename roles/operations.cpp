#include "roles/operations.h"

#include <charconv>

#include "roles/role_frames.h"
#include "roles/role_steps.h"
#include "roles/roles_db.h"
#include "shell/projects.h"
#include "shell/app.h"

namespace q {

namespace {

// A float as its shortest 32-bit form, so 0.1f reaches the page as 0.1.
double shortFloat(float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

json embeddingsToJson(const std::vector<FaceEmbedding>& list) {
  json out = json::array();
  for (const auto& e : list) {
    json v = json::array();
    for (float f : e.Embedding) v.push_back(shortFloat(f));
    out.push_back({{"FileName", e.FileName}, {"Embedding", std::move(v)}});
  }
  return out;
}

Result<std::vector<FaceEmbedding>> embeddingsFromJson(const json& j) {
  std::vector<FaceEmbedding> out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Error("SaveFaceEmbeddings: expected a list of face vectors");
  for (const auto& e : j) {
    if (!e.is_object()) return Error("SaveFaceEmbeddings: expected a list of face vectors");
    FaceEmbedding fe;
    if (auto it = e.find("FileName"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return Error("SaveFaceEmbeddings: FileName must be text");
      fe.FileName = it->get<std::string>();
    }
    if (auto it = e.find("Embedding"); it != e.end() && !it->is_null()) {
      if (!it->is_array()) return Error("SaveFaceEmbeddings: Embedding must be a list of numbers");
      for (const auto& v : *it) {
        if (!v.is_number()) return Error("SaveFaceEmbeddings: Embedding must be a list of numbers");
        fe.Embedding.push_back(v.get<float>());
      }
    }
    out.push_back(std::move(fe));
  }
  return out;
}

}  // namespace

void registerRolesOperations(OperationRegistry& reg, App& app) {
  reg.add("ExtractRoleFrames", [&app](const std::string& film, const std::string& dir, const std::string& code) {
    return ExtractRoleFrames(app, film, dir, code);
  });
  reg.add("ExtractAndDetectRoleFrames", [&app](const std::string& film, const std::string& dir,
                                               const std::string& code) {
    return ExtractAndDetectRoleFrames(app, film, dir, code);
  });
  reg.add("ClusterRoleFaces",
          [&app](const std::string& dir, const std::string& code) { return ClusterRoleFaces(app, dir, code); });
  reg.add("DetectRoleFaces",
          [&app](const std::string& dir, const std::string& code) { return DetectRoleFaces(app, dir, code); });
  reg.add("CancelRoleExtraction", [&app]() { return CancelRoleExtraction(app); });
  reg.add("ResetProjectWorkflow", [](const std::string& dir) { return ResetProjectWorkflow(dir); });

  reg.add("SaveFaceEmbeddings", [](const std::string& projectDir, const json& list) -> Status {
    if (!isInsideProjectsDir(projectDir)) return Error("非法的项目目录路径");
    auto decoded = embeddingsFromJson(list);
    if (!decoded.ok()) return decoded.error();
    return SaveFaceEmbeddings(projectDir, *decoded);
  });
  reg.add("LoadFaceEmbeddings", [](const std::string& projectDir) -> Result<json> {
    if (!isInsideProjectsDir(projectDir)) return Error("非法的项目目录路径");
    auto list = LoadFaceEmbeddings(projectDir);
    if (!list.ok()) return list.error();
    return embeddingsToJson(*list);
  });
}

}  // namespace q
