/*
 * Converts role clusters to JSON and back, and floats to doubles that print short. The two
 * directions agree on absent values: a key left out or null in the JSON leaves the field's default
 * when read.
 */
#include "roles/types.h"

#include <charconv>

namespace q {

// Widening 0.1f directly gives 0.10000000149011612; printing its shortest text "0.1" and parsing
// that as a double gives 0.1.
double shortFloat(float f) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}

json roleClusterToJson(const RoleCluster& r) {
  json j;
  j["id"] = r.ID;
  j["name"] = r.Name;
  j["faceCount"] = r.FaceCount;
  // No list is written as null, an empty list as []; reading keeps the two apart.
  j["faces"] = r.Faces ? json(*r.Faces) : json(nullptr);
  j["representative"] = r.Representative;
  if (!r.RepresentativeImage.empty()) j["representativeImage"] = r.RepresentativeImage;
  j["roleCode"] = r.RoleCode;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  return j;
}

bool roleClusterFromJson(const json& j, RoleCluster& out) {
  if (!j.is_object()) return false;
  RoleCluster r;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    // Null counts as absent, so the default stays; unknown keys are ignored too.
    if (v.is_null()) continue;
    if (k == "id") {
      if (!v.is_number_integer()) return false;
      r.ID = v.get<std::int64_t>();
    } else if (k == "name") {
      if (!v.is_string()) return false;
      r.Name = v.get<std::string>();
    } else if (k == "faceCount") {
      if (!v.is_number_integer()) return false;
      r.FaceCount = v.get<std::int64_t>();
    } else if (k == "faces") {
      if (!v.is_array()) return false;
      std::vector<std::string> faces;
      for (const auto& f : v) {
        if (!f.is_string()) return false;
        faces.push_back(f.get<std::string>());
      }
      r.Faces = std::move(faces);
    } else if (k == "representative") {
      if (!v.is_string()) return false;
      r.Representative = v.get<std::string>();
    } else if (k == "representativeImage") {
      if (!v.is_string()) return false;
      r.RepresentativeImage = v.get<std::string>();
    } else if (k == "roleCode") {
      if (!v.is_string()) return false;
      r.RoleCode = v.get<std::string>();
    } else if (k == "reason") {
      if (!v.is_string()) return false;
      r.Reason = v.get<std::string>();
    }
  }
  // Assigned only after every key has passed, so a failure leaves `out` untouched.
  out = std::move(r);
  return true;
}

}  // namespace q
