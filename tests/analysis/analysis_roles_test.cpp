// The seam between the chunked run and the roles subsystem: a run over a project with a role
// library, with the face annotation the analysis operations register (not a stand-in), the real
// face model runtime and a stand-in model in the program folder.
#include <unistd.h>

#include <filesystem>

#include "analysis/control.h"
#include "analysis/operations.h"
#include "core/registry.h"
#include "core/sha256.h"
#include "roles/face_annotate.h"
#include "roles/onnx_runtime.h"
#include "roles/roles_db.h"
#include "shell/projects.h"
#include "tests/analysis/analysis_support.h"
#include "tests/roles/ort_test_support.h"

namespace q::testing {
namespace {

namespace fs = std::filesystem;

class AnalysisWithRoles : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    resetOrtSessionForTesting();
    faceAnnotateLimits() = FaceAnnotateLimits{};
    // The runtime the build placed beside this program and a stand-in model, where the locator
    // looks (the program folder's bin, the working folder).
    fs::create_directories(appDir / "bin");
    fs::create_symlink(fs::read_symlink("/proc/self/exe").parent_path() / "bin" / "libonnxruntime.so.1",
                       appDir / "bin" / "libonnxruntime.so.1");
    fs::copy_file(modelPath("random_projection.onnx"), appDir / "bin" / "arcface.onnx");
    oldCwd_ = fs::current_path();
    fs::current_path(appDir);
    registerAnalysisOperations(reg_, app);
  }
  void TearDown() override {
    for (const auto& c : codes) EXPECT_TRUE(waitForAnalysisIdle(app, c, 60s)) << c;
    closeRolesDBHandles(projectDirOf("r1").string());
    fs::current_path(oldCwd_);
    resetOrtSessionForTesting();
    AnalysisTest::TearDown();
  }

  // One role, coded "AB23", whose faces are the astronaut's (the film's face).
  void makeLibrary(const fs::path& project) {
    fs::create_directories(project);
    const auto names = astronautFaceLibrary(project, project / "role_faces");
    ASSERT_FALSE(names.empty());
    RoleCluster r;
    r.ID = 1;
    r.Name = "宇航员";
    r.FaceCount = static_cast<std::int64_t>(names.size());
    r.Faces = names;
    r.Representative = names.front();
    r.RoleCode = "AB23";
    auto db = openRolesDB(project.string());
    ASSERT_TRUE(db.ok()) << db.error().message();
    ASSERT_TRUE(dbSaveRoles(**db, {r}).ok());
  }

  OperationRegistry reg_;
  fs::path oldCwd_;
};

TEST_F(AnalysisWithRoles, ThePieceSentIsTheAnnotatedOne) {
  const fs::path project = projectDirOf("r1");
  makeLibrary(project);
  codes.push_back("r1");
  const std::string film = std::string(QUIMBREL_ROLE_FILMS) + "/astronaut30.mp4";
  auto started = json::parse(StartChunkedAnalysis(app, film, "r1", "tok", fb.url()));
  ASSERT_EQ(started["success"], true) << started.dump();
  ASSERT_TRUE(waitForEnd("r1"));
  EXPECT_EQ(endEvent("r1")["done"], true) << endEvent("r1").dump();

  const fs::path chunk = project / "chunk";
  auto marker = readRegularFile(chunk / "chunk_000.annotated", 64);
  ASSERT_TRUE(marker.ok()) << marker.error().message();
  EXPECT_EQ(*marker, "1");
  const auto raw = sha256File((chunk / "chunk_000_raw.mp4").string());
  const auto piece = sha256File((chunk / "chunk_000.mp4").string());
  ASSERT_TRUE(raw.ok() && piece.ok());
  EXPECT_NE(*piece, *raw);
  // What the back end received is the annotated piece, and it was told so.
  const auto puts = svc().puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].sha256, *piece);
  const auto analyses = fb.requestsTo("/desktop/video/analyze");
  ASSERT_EQ(analyses.size(), 1u);
  EXPECT_EQ(analyses[0].bodyJson()["face_annotated"], true);
}

}  // namespace
}  // namespace q::testing
