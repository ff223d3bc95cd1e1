// A project folder inside the program's "projects" folder with its role library, for the tests of
// the library, binding, naming and search operations; ONNX Runtime and the stand-in face model
// on request, a fake back end on request.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/file_recovery.h"
#include "core/json.h"
#include "ort_test_support.h"
#include "roles/face_quality.h"
#include "roles/roles_db.h"
#include "tests/fakes/backend/fake_backend.h"

namespace q::testing {

// A repeatable stand-in for the random picks.
inline RandomIndex seeded(unsigned seed) {
  auto gen = std::make_shared<std::mt19937>(seed);
  return [gen](std::uint32_t n) { return static_cast<std::uint32_t>((*gen)() % n); };
}

// Pictures of 8 x 8 blocks of random colours: two seeds give unrelated faces, a little noise on
// one gives a face alike to it.
inline Image blockFace(unsigned seed, int noise = 0, int side = 112) {
  std::mt19937 rng(seed), nrng(seed * 7919u + 1);
  std::vector<int> level((side / 8 + 1) * (side / 8 + 1));
  for (auto& l : level) l = static_cast<int>(rng() % 256);
  return makeImage(side, side, [&](int x, int y, std::uint8_t* p) {
    int v = level[(y / 8) * (side / 8 + 1) + x / 8];
    if (noise > 0) v += static_cast<int>(nrng() % (2 * noise + 1)) - noise;
    v = std::clamp(v, 0, 255);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(255 - v);
    p[2] = static_cast<std::uint8_t>(v / 2);
  });
}

inline RoleCluster makeRole(std::int64_t id, const std::string& name, std::vector<std::string> faces,
                            const std::string& code = "", std::int64_t count = -1) {
  RoleCluster r;
  r.ID = id;
  r.Name = name;
  r.FaceCount = count >= 0 ? count : static_cast<std::int64_t>(faces.size());
  r.Representative = faces.empty() ? "" : faces.front();
  r.Faces = std::move(faces);
  r.RoleCode = code;
  return r;
}

// The stored files set aside while it lives, as the page would hear of them.
class SetAsideLog {
 public:
  SetAsideLog() {
    setSetAsideListener([this](const std::filesystem::path& file, const std::filesystem::path& keptAs) {
      std::lock_guard<std::mutex> lk(mu_);
      told_.emplace_back(file, keptAs);
    });
  }
  ~SetAsideLog() { setSetAsideListener(nullptr); }
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> told() {
    std::lock_guard<std::mutex> lk(mu_);
    return told_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> told_;
};

class ProjectTest : public OrtTest {
 protected:
  void SetUp() override {
    OrtTest::SetUp();
    project = appDir / "projects" / "p1";
    faces = project / "role_faces";
    std::filesystem::create_directories(faces);
  }
  void TearDown() override {
    fb.stop();
    closeRolesDBHandles(project.string());
    OrtTest::TearDown();
  }
  std::string dir() const { return project.string(); }
  void saveRoles(const std::vector<RoleCluster>& roles) {
    auto db = openRolesDB(dir());
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_TRUE(dbSaveRoles(**db, roles).ok());
  }
  void saveGarbage(const std::vector<RoleCluster>& clusters) {
    auto db = openRolesDB(dir());
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_TRUE(dbSaveGarbageClusters(**db, clusters).ok());
  }
  std::vector<RoleCluster> loadRoles() {
    std::vector<RoleCluster> out;
    auto db = openRolesDB(dir());
    EXPECT_TRUE(db.ok());
    if (db.ok()) {
      EXPECT_TRUE(dbLoadRoles(**db, out).ok());
    }
    return out;
  }
  std::string nameOf(std::int64_t id) {
    for (const auto& r : loadRoles())
      if (r.ID == id) return r.Name;
    return "<none>";
  }
  void putFace(const std::string& name, const Image& img) { writeJpeg((faces / name).string(), img, 95); }
  void putAstronautFace(const std::string& name) {
    std::filesystem::copy_file(framePath("astronaut_face_224.jpg"), faces / name,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // The stand-in model whose alike pictures give alike vectors.
  void withModel() {
    useRealLibrary();
    putModel("random_projection.onnx", "arcface.onnx");
  }
  std::string startBackend() {
    EXPECT_GT(fb.start(), 0);
    return fb.url();
  }
  static json parse(const std::string& text) {
    auto j = parseJson(text);
    EXPECT_TRUE(j.has_value()) << text;
    return j.value_or(json());
  }
  std::filesystem::path project, faces;
  q::fake::FakeBackend fb;
};

}  // namespace q::testing
