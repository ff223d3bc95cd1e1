// Writes the role library of the role screens' browser-test project: roles, garbage clusters
// (one crop in two of them) and a vector per crop, into <project folder>/roles.db.
//   role-screens-fixture <project folder>
#include <cmath>
#include <filesystem>
#include <cstdio>
#include <string>
#include <vector>

#include "roles/roles_db.h"
#include "shell/config.h"

namespace {

using q::FaceEmbedding;
using q::RoleCluster;

// A unit vector leaning towards axis `axis`, a little apart for each `k`.
std::vector<float> vectorNear(int axis, int k) {
  std::vector<float> v(q::kEmbeddingDim, 0.0f);
  v[static_cast<std::size_t>(axis)] = 1.0f;
  v[static_cast<std::size_t>(100 + k)] = 0.2f;
  double n = 0;
  for (float x : v) n += static_cast<double>(x) * x;
  for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
  return v;
}

RoleCluster role(std::int64_t id, std::string name, std::string code, std::vector<std::string> faces, std::string rep) {
  RoleCluster r;
  r.ID = id;
  r.Name = std::move(name);
  r.RoleCode = std::move(code);
  r.FaceCount = static_cast<std::int64_t>(faces.size());
  r.Representative = std::move(rep);
  r.Faces = std::move(faces);
  return r;
}

bool writeLibrary(const std::string& dir);

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: role-screens-fixture <project folder>\n");
    return 2;
  }
  // The stores open only inside a program folder's projects/: the library is written in one of
  // our own and moved into the fixture's folder once it is closed.
  const std::filesystem::path target = argv[1];
  const std::filesystem::path app = target.parent_path() / ".fixture-app";
  std::filesystem::remove_all(app);
  const std::filesystem::path project = app / "projects" / "p";
  std::filesystem::create_directories(project);
  q::setAppDirOverride(app);
  const bool written = writeLibrary(project.string());
  q::closeRolesDBHandles(project.string());
  if (!written) return 1;
  std::error_code ec;
  std::filesystem::rename(project / "roles.db", target / "roles.db", ec);
  if (ec) {
    std::fprintf(stderr, "roles.db: %s\n", ec.message().c_str());
    return 1;
  }
  std::filesystem::remove_all(app);
  return 0;
}

namespace {

bool writeLibrary(const std::string& dir) {
  auto db = q::openRolesDB(dir);
  if (!db.ok()) {
    std::fprintf(stderr, "roles.db: %s\n", db.error().message().c_str());
    return false;
  }
  const std::vector<RoleCluster> roles = {
      role(1, "张三", "AB23",
           {"frame_00-00-58.500_person_0.jpg", "frame_00-01-03.000_person_0.jpg", "frame_23-59-59.000_person_0.jpg"},
           "frame_00-01-03.000_person_0.jpg"),
      role(2, "角色2", "CD45", {"frame_00-00-10.000_person_0.jpg", "frame_00-00-13.000_person_0.jpg"}, ""),
      role(3, "李四", "", {"frame_00-00-20.000_person_0.jpg"}, "frame_00-00-20.000_person_0.jpg"),
  };
  RoleCluster blur = role(101, "", "", {"frame_00-00-30.000_person_0.jpg", "frame_00-00-33.000_person_0.jpg"}, "");
  blur.Reason = "模糊脸";
  RoleCluster thing = role(102, "", "", {"frame_00-00-33.000_person_0.jpg", "frame_00-00-36.000_person_0.jpg"}, "");
  thing.Reason = "物品";
  std::vector<FaceEmbedding> vectors;
  int k = 0;
  for (const auto& r : roles)
    for (const auto& f : *r.Faces) vectors.push_back({f, vectorNear(static_cast<int>(r.ID), k++)});
  for (const auto& f : {"frame_00-00-30.000_person_0.jpg", "frame_00-00-33.000_person_0.jpg", "frame_00-00-36.000_person_0.jpg"})
    vectors.push_back({f, vectorNear(50, k++)});
  for (const q::Status& s : {q::dbSaveRoles(**db, roles), q::dbSaveGarbageClusters(**db, {blur, thing}), q::dbSaveEmbeddings(**db, vectors)}) {
    if (!s.ok()) {
      std::fprintf(stderr, "roles.db: %s\n", s.error().message().c_str());
      return false;
    }
  }
  return true;
}

}  // namespace
