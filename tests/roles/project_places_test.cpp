// Every role operation that writes or deletes in a project folder, against the two ways out of
// it: the folder handed over as "<projects>/abc/link/.." (a linked part, then a climb), and a
// folder swapped for a link to outside while the operation runs, round after round.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/files.h"
#include "library_test_support.h"
#include "roles/cast_binding.h"
#include "roles/character_capture.h"
#include "roles/embeddings.h"
#include "shell/projects.h"
#include "roles/face_annotate.h"
#include "roles/face_crops.h"
#include "roles/face_detector.h"
#include "roles/library_ops.h"
#include "roles/onnx_runtime.h"
#include "roles/role_frames.h"
#include "roles/role_steps.h"
#include "shell/app.h"
#include "tests/roles/role_files.h"
#include "tests/support/link_swap.h"

using namespace q;
using namespace q::testing;
using q::fake::Reply;
using q::testing_support::FolderSwapper;
using q::testing_support::linkThenClimb;
using q::testing_support::OutsideWatch;
namespace fs = std::filesystem;

namespace {

std::string text(const Status& s) { return s.ok() ? "ok" : s.error().message(); }

class ProjectPlaces : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    withModel();
    base = startBackend();
    fb.on("GET", "/desktop/project/setting", Reply::envelope({{"value", film("gray640.mp4")}}));
    fb.on("GET", "/desktop/video/analysis/segments", Reply::envelope({{"segments", json::array()}}));
    fb.on("POST", "/desktop/image/upload", Reply::envelope({{"url", "https://cdn.example/still.jpg"}}));
    projects = appDir / "projects";
  }
  // An empty project p1 again.
  void freshProject() {
    closeRolesDBHandles(dir());
    fs::remove_all(project);
    fs::create_directories(faces);
  }
  // Crops of the astronaut's face in role_faces and a role of them with a code, as the role steps
  // leave them.
  void library() {
    const auto names = astronautFaceLibrary(dir(), faces);
    ASSERT_FALSE(names.empty());
    saveRoles({makeRole(1, "宇航员", names, "ABCD")});
  }
  void frames() {
    fs::create_directories(project / "role_frames");
    for (const char* frame : {"astronaut_960x540.jpg", "astronaut_960x540_b.jpg"})
      fs::copy_file(framePath(frame), project / "role_frames" / frame, fs::copy_options::overwrite_existing);
  }
  void piece() {
    fs::create_directories(project / "chunk");
    ASSERT_TRUE(writeFile(project / "chunk" / "chunk_000.mp4", "plain piece", 0644).ok());
  }
  // The project code of a folder handed over: p1 for the real one, abc for the climbing one.
  std::string codeOf(const std::string& folder) const { return folder == dir() ? "p1" : "abc"; }

  App app;
  std::string base;
  fs::path projects;
};

struct Op {
  const char* name;
  const char* folder;  // the folder of the project it writes in or deletes from
  std::function<void()> prepare;  // before the rounds
  std::function<void()> each;     // before each round, never writing through `folder`
  std::function<std::string(const std::string& dir)> run;
  int rounds = 0;  // 0: only the climbing folder (the library database: see below)
  std::string refusal = "非法的项目目录路径";
};

}  // namespace

TEST_F(ProjectPlaces, NoWriteOrDeleteGetsOutOfTheProjectFolder) {
  const std::vector<Op> ops = {
      {"ExtractRoleFrames", "role_frames", nullptr, nullptr,
       [&](const std::string& d) { return ExtractRoleFrames(app, film("gray92.mp4"), d, "P1"); }, 8},
      {"ExtractAndDetectRoleFrames (frames)", "role_frames", nullptr, nullptr,
       [&](const std::string& d) { return ExtractAndDetectRoleFrames(app, film("astronaut30.mp4"), d, "P1"); }, 4},
      {"ExtractAndDetectRoleFrames (faces)", "role_faces", nullptr, nullptr,
       [&](const std::string& d) { return ExtractAndDetectRoleFrames(app, film("astronaut30.mp4"), d, "P1"); }, 4},
      {"DetectRoleFaces", "role_faces", [&] { frames(); }, nullptr,
       [&](const std::string& d) { return DetectRoleFaces(app, d, "P1"); }, 6},
      {"ClusterRoleFaces", "role_faces", [&] { library(); }, nullptr,
       [&](const std::string& d) { return ClusterRoleFaces(app, d, "P1"); }, 6},
      {"ResetProjectWorkflow", "role_faces", [&] { library(); },
       [&] {
         // Made again by name only: a link standing there is left as it is.
         std::error_code ec;
         fs::create_directory(faces, ec);
         frames();
       },
       [&](const std::string& d) { return ResetProjectWorkflow(d); }, 20},
      {"CaptureCharacterFrame", "frames", nullptr, nullptr,
       [&](const std::string& d) { return CaptureCharacterFrame(codeOf(d), 1, "00:00:03.000", "tok", base).dump(); }, 8,
       "项目目录中的链接不可使用"},
      {"annotateChunkFaces", "chunk",
       [&] {
         library();
         piece();
       },
       nullptr,
       [&](const std::string& d) {
         auto project = projectPlace(d);
         if (!project.ok()) return text(project.error());
         auto piece = project->below("chunk/chunk_000.mp4");
         if (!piece.ok()) return text(piece.error());
         return text(annotateChunkFaces(app, nullptr, film("astronaut30.mp4"), *piece, *project, 0, 4));
       },
       6},
      // The library database: SQLite opens it by its name, so these are held to the check of the
      // folder handed over; the swap of the project folder itself is not theirs to withstand.
      {"SaveRoles", "role_faces", nullptr, nullptr, [&](const std::string& d) { return SaveRoles(d, "[]"); }},
      {"SaveFaceEmbeddings", "role_faces", nullptr, nullptr,
       [&](const std::string& d) { return text(SaveFaceEmbeddings(d, {})); }},
      {"MoveGarbageFacesToRole", "role_faces", nullptr, nullptr,
       [&](const std::string& d) { return MoveGarbageFacesToRole(d, 1, R"(["a.jpg"])"); }},
      {"ManualBindCastToRole", "role_faces", nullptr, nullptr,
       [&](const std::string& d) { return ManualBindCastToRole(d, "演员", "新名", 1); }},
  };

  const OutsideWatch outside(appDir / "outside");
  for (const Op& op : ops) {
    SCOPED_TRACE(op.name);
    // (a) "<projects>/abc/link/..": refused before anything is written, here or there.
    {
      fs::remove_all(projects / "abc");
      fs::remove_all(projects / "def");
      const std::string climbing = linkThenClimb(projects, op.folder, outside.dir());
      const std::string answer = op.run(climbing);
      EXPECT_NE(answer.find(op.refusal), std::string::npos) << answer;
      EXPECT_EQ(outside.changes(), "");
      EXPECT_EQ(filesIn(projects / "def"), std::set<std::string>{"x"});
      EXPECT_TRUE(filesIn(projects / "def" / "x").empty());
    }
    if (op.rounds == 0) continue;

    // (b) the folder it writes in swapped for a link to outside and back while it runs.
    freshProject();
    if (op.prepare) op.prepare();
    FolderSwapper swapper(project / op.folder, outside.dir());
    for (int i = 0; i < op.rounds; ++i) {
      if (op.each) op.each();
      (void)op.run(dir());
    }
    swapper.stop();
    EXPECT_GT(swapper.rounds(), 0);
    EXPECT_EQ(outside.changes(), "");
  }
}
