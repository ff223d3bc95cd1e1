#include "roles/operations.h"

#include <charconv>

#include "roles/roles_db.h"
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
  (void)app;
  reg.add("SaveFaceEmbeddings", [](const std::string& projectDir, const json& list) -> Status {
    auto decoded = embeddingsFromJson(list);
    if (!decoded.ok()) return decoded.error();
    return SaveFaceEmbeddings(projectDir, *decoded);
  });
  reg.add("LoadFaceEmbeddings", [](const std::string& projectDir) -> Result<json> {
    auto list = LoadFaceEmbeddings(projectDir);
    if (!list.ok()) return list.error();
    return embeddingsToJson(*list);
  });
}

}  // namespace q
