// The export's writes and deletes in a project folder (the clip export's work folder) and in the
// montage saves: a link handed over, planted, or swapped in while the operations run lets
// nothing outside be written or deleted.
#include "export/clip_export.h"
#include "export/montage_saves.h"

#include <functional>

#include "tests/export/export_support.h"
#include "tests/library/swap_rounds.h"
#include "tests/support/link_swap.h"

namespace q::testing {
namespace {

using testing_support::OutsideWatch;

class ExportLinks : public ExportTest {
 protected:
  // A one-shot clip of the project folder `dir`, narrated by `audio`; its last event.
  json exportClip(const std::string& dir, const std::string& audio) {
    const json req = {
        {"inputPath", exportFixture("film720.mp4")},
        {"outputPath", (out / "clip.mp4").string()},
        {"projectDir", dir},
        {"shots", json::array({{{"clip_id", "c"}, {"type", "video"}, {"startSec", 0}, {"endSec", 1}, {"audio", audio}}})},
        {"bgmTracks", json::array()},
        {"subtitle", {{"subtitleMode", "black_bar"}, {"fontSize", 22}, {"bottomOffset", 4}, {"previewRefHeight", 360}}},
        {"outputParams", json::object()}};
    return waitEnd("clip-export-progress", ExportClipVideo(app, req.dump()));
  }
  fs::path saves() const { return appDir / "montage-saves"; }

  struct Op {
    const char* name;
    std::function<json()> run;
  };
};

TEST_F(ExportLinks, NoLinkInAProjectOrTheSavesFolderLetsAWriteOrDeleteOut) {
  OutsideWatch outside(appDir / "outside");
  putAudio("narr4.wav", "n4.wav");
  const std::string climb = testing_support::linkThenClimb(appDir / "projects", "audio", outside.dir());
  fs::create_directories(saves());

  const std::vector<Op> projectOps = {
      {"ExportClipVideo (the folder handed over)", [&] { return exportClip(climb, "n4.wav"); }},
  };
  const std::vector<Op> saveOps = {
      {"SaveMontageAutoJSON", [&] { return SaveMontageAutoJSON(app, "k", R"({"segments":[]})"); }},
      {"LoadMontageAutoJSON", [&] { return LoadMontageAutoJSON(app, "k"); }},
      {"DeleteMontageSave", [&] { return DeleteMontageSave(app, "k"); }},
  };

  // (a) The "<projects>/abc/link/.." folder (its "audio" a link to outside) is refused, and so is
  // every save whose file is a link planted in the saves folder; nothing outside changes.
  for (const auto& op : projectOps) {
    const json r = op.run();
    EXPECT_EQ(r.value("error", ""), "非法的项目目录路径") << op.name << ": " << r;
    EXPECT_EQ(outside.changes(), "") << op.name;
  }
  fs::create_symlink(outside.dir() / "sub" / "keep.json", saves() / "k.json");
  for (const auto& op : saveOps) {
    const json r = op.run();
    EXPECT_EQ(r["success"], false) << op.name << ": " << r;
    EXPECT_NE(r["error"].get<std::string>().find("程序目录中的链接不可使用: " + (saves() / "k.json").string()),
              std::string::npos)
        << op.name << ": " << r;
    EXPECT_EQ(outside.changes(), "") << op.name;
  }
  EXPECT_TRUE(fs::is_symlink(saves() / "k.json"));
  fs::remove(saves() / "k.json");

  // (b) Swapped for a link to outside and back while many rounds run: the project folder under
  // the clip export (its work folder is made and removed there), and the key's name in the saves
  // folder (the saves folder itself is the program's own and followed, so what can be swapped
  // below it is the file's name). Each round may succeed or be refused.
  int exported = 0, saved = 0;
  for (int round = 0; round < 10; ++round) {
    swappingRound(project, outside.dir(), [&] {
      exported += exportClip(project.string(), "n4.wav").value("success", false) ? 1 : 0;
    });
  }
  ASSERT_TRUE(writeText(saves() / "k.json", "{}", 0644).ok());
  for (int round = 0; round < 300; ++round) {
    swappingRound(saves() / "k.json", outside.dir(), [&] {
      for (const auto& op : saveOps) saved += op.run().value("success", false) ? 1 : 0;
    });
  }
  EXPECT_GT(saved, 0);
  EXPECT_EQ(outside.changes(), "") << exported << " of the clip exports ended well";
  for (const auto& e : fs::recursive_directory_iterator(appDir / "projects"))
    EXPECT_EQ(e.path().filename().string().rfind(".clip_export_", 0), std::string::npos) << e.path();
}

}  // namespace
}  // namespace q::testing
