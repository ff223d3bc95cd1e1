// Links planted in a project folder that point out of the program folder: the role stores and the
// picture folders refuse them with the project check's message, and what they point at stays.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "core/files.h"
#include "library_test_support.h"
#include "roles/cast_binding.h"
#include "roles/character_capture.h"
#include "roles/library_ops.h"
#include "roles/role_frames.h"
#include "roles/role_steps.h"
#include "shell/app.h"
#include "tests/roles/role_files.h"

using namespace q;
using namespace q::testing;
using q::fake::Reply;
namespace fs = std::filesystem;

namespace {

// Adds to the project a folder of known files for links to point at, a way to plant such links,
// and a snapshot that shows whether anything behind them was touched.
class RoleLinks : public ProjectTest {
 protected:
  // The outside folder lies beside "projects", so a link to it leads out of the project. Its a.jpg
  // and roles.json are well-formed bait: an operation that followed a link would have a picture or
  // role 7 to report.
  void SetUp() override {
    ProjectTest::SetUp();
    outside = appDir / "outside";
    fs::create_directories(outside);
    ASSERT_TRUE(writeFile(outside / "victim", "outside bytes", 0644).ok());
    ASSERT_TRUE(writeFile(outside / "a.jpg", "outside picture", 0644).ok());
    ASSERT_TRUE(writeFile(outside / "roles.json", dumpJson(json::array({roleClusterToJson(makeRole(7, "外", {"a.jpg"}))})),
                          0644)
                    .ok());
    // Not a real film; the refusals expected below are about the linked folder, so the content
    // does not matter.
    filmFile = (appDir / "film.mp4").string();
    ASSERT_TRUE(writeFile(filmFile, "any regular file", 0644).ok());
  }
  // Maps each file name to its bytes, so comparing two snapshots reveals added, removed and
  // changed files alike.
  std::map<std::string, std::string> outsideNow() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(outside)) out[e.path().filename().string()] = *readFile(e.path());
    return out;
  }
  // `name` in the project replaced by a link to the outside folder, or to `target` in it.
  void plant(const std::string& name, const std::string& target) {
    // remove_all deletes a link itself and not what it points at, so planting over an earlier link
    // leaves the outside folder alone.
    fs::remove_all(project / name);
    if (target.empty()) {
      fs::create_directory_symlink(outside, project / name);
    } else {
      fs::create_symlink(outside / target, project / name);
    }
  }
  // The message names the link's place in the project, not its target.
  std::string refusal(const std::string& name) const {
    return "项目目录中的链接不可使用: " + (project / name).string();
  }
  // Turns both result kinds into plain text so that every case can be compared as a string; a
  // success reads "ok" and so cannot pass for a refusal.
  static std::string text(const Status& s) { return s.ok() ? "ok" : s.error().message(); }
  template <class T>
  static std::string text(const Result<T>& r) {
    return r.ok() ? "ok" : r.error().message();
  }

  App app;
  fs::path outside;
  std::string filmFile;
};

}  // namespace

TEST_F(RoleLinks, EveryStoreAndFolderRefusesALinkOutOfTheProgramFolder) {
  // The role's picture name also exists in the outside folder. GetRoles still answers when
  // role_faces is a link, but must leave the representative image out.
  const std::vector<RoleCluster> oneRole = {makeRole(1, "旧名", {"a.jpg"})};
  struct Case {
    const char* planted;
    const char* target;  // "" for the outside folder itself
    std::function<void()> prepare;
    std::function<std::string()> run;
    std::string expect;  // found in the answer, or with `absent` not found
    bool absent = false;
  };
  // The binding case has to stay last: the project is wiped before each case, and the name check
  // after the loop reads the roles this one leaves.
  const Case cases[] = {
      {"role_faces", "", nullptr, [&] { return ClusterRoleFaces(app, dir(), "P1"); }, refusal("role_faces")},
      {"role_faces", "", nullptr, [&] { return ExtractAndDetectRoleFrames(app, filmFile, dir(), "P1"); },
       refusal("role_faces")},
      {"role_faces", "", [&] { saveRoles(oneRole); }, [&] { return GetRoles(dir()); }, "representativeImage", true},
      {"role_frames", "", nullptr, [&] { return ExtractRoleFrames(app, filmFile, dir(), "P1"); }, refusal("role_frames")},
      {"role_frames", "", nullptr, [&] { return DetectRoleFaces(app, dir(), "P1"); }, refusal("role_frames")},
      {"role_frames", "", nullptr, [&] { return CheckRoleFramesStatus(dir()); }, R"("framesDone":false)"},
      {"roles.db", "victim", nullptr, [&] { return SaveRoles(dir(), "[]"); }, refusal("roles.db")},
      {"roles.db", "victim", nullptr, [&] { return GetRoles(dir()); }, refusal("roles.db")},
      {"roles.db", "victim", nullptr, [&] { return text(SaveFaceEmbeddings(dir(), {})); }, refusal("roles.db")},
      {"roles.db", "victim", nullptr, [&] { return text(LoadFaceEmbeddings(dir())); }, refusal("roles.db")},
      {"roles.json", "roles.json", nullptr, [&] { return GetRoles(dir()); }, R"("roles":[])"},
      {"face_embeddings.bin", "victim", nullptr, [&] { return text(loadFaceEmbeddingsFromFile(dir())); },
       refusal("face_embeddings.bin")},
      {"cast_bindings.json", "victim", [&] { saveRoles(oneRole); },
       [&] { return ManualBindCastToRole(dir(), "演员", "新名", 1); }, refusal("cast_bindings.json")},
  };
  const auto before = outsideNow();
  for (const auto& c : cases) {
    // Store handles are closed before the folder goes, so that no case works on the deleted
    // roles.db of the one before.
    closeRolesDBHandles(dir());
    fs::remove_all(project);
    fs::create_directories(faces);
    // Runs before the link is planted, so saved roles go into a real store.
    if (c.prepare) c.prepare();
    plant(c.planted, c.target);
    const std::string answer = c.run();
    // The left side is true when the text is missing, so it must equal absent: false for a text
    // that has to appear, true for one that must not.
    EXPECT_EQ(answer.find(c.expect) == std::string::npos, c.absent) << c.planted << ": " << answer;
    EXPECT_EQ(outsideNow(), before) << c.planted << ": " << answer;
    // The operation must not swap the link for a file or folder of its own either.
    EXPECT_TRUE(fs::is_symlink(project / c.planted)) << c.planted;
  }
  // The refused binding (the last case) renamed nothing.
  EXPECT_EQ(nameOf(1), "旧名");
}

TEST_F(RoleLinks, CapturedStillsRefuseALinkedFramesFolderAndKeepALinkedLog) {
  const std::string base = startBackend();
  // The capture asks the back end for the film's path, so it gets a real one; otherwise it could
  // fail before reaching the frames folder.
  fb.on("GET", "/desktop/project/setting", Reply::envelope({{"value", film("gray640.mp4")}}));
  fb.on("GET", "/desktop/video/analysis/segments", Reply::envelope({{"segments", json::array()}}));
  fb.on("POST", "/desktop/image/upload", Reply::envelope({{"url", "https://cdn.example/still.jpg"}}));
  const auto before = outsideNow();

  plant("frames", "");
  json r = CaptureCharacterFrame("p1", 1, "00:00:03.000", "tok", base);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], refusal("frames"));
  // The refusal has to come before the upload, so the back end must have seen no picture.
  EXPECT_TRUE(fb.requestsTo("/desktop/image/upload").empty());
  EXPECT_EQ(outsideNow(), before);

  // The log is only a record: a linked one is passed over, the still still taken.
  fs::remove(project / "frames");
  plant("character_capture.log", "victim");
  r = CaptureCharacterFrame("p1", 1, "00:00:03.000", "tok", base);
  EXPECT_EQ(r["success"], true) << r.dump(1);
  // The log's target keeps its bytes, so nothing was appended through the link.
  EXPECT_EQ(outsideNow(), before);
}
