// What killed jobs leave, found again at the next start: the only copy of the program removes
// every work file and folder, keeping the piece files the saved resume point names and everything
// of the user's; a copy that is not alone leaves them all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analysis/resume_point.h"
#include "core/file_recovery.h"
#include "core/files.h"
#include "shell/operations.h"
#include "shell/own_folders.h"
#include "shell/paths.h"
#include "export/work_shapes.h"
#include "media/segment_split.h"
#include "roles/work_dir.h"
#include "speech/transcribe.h"
#include "tests/shell/test_support.h"
#include "tests/support/in_processes.h"
#include "tests/support/link_swap.h"
#include "tests/support/places.h"

using namespace q;
using q::testing_support::placeOf;
namespace fs = std::filesystem;

namespace {

const std::string kTag = "crop-1712345678901234567-4242";

struct Planted {
  fs::path path;
  bool gone;  // after the start of the only copy
};

class LeftoversTest : public q::testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    // The system's temporary folder is this test's own.
    const char* was = std::getenv("TMPDIR");
    oldTmp = was != nullptr ? std::optional<std::string>(was) : std::nullopt;
    ASSERT_TRUE(makeDirs(appDir / "tmp", 0700).ok());
    ::setenv("TMPDIR", (appDir / "tmp").c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp) ::setenv("TMPDIR", oldTmp->c_str(), 1);
    else ::unsetenv("TMPDIR");
    setTemporarySweepScope(nullptr);
    ShellFixture::TearDown();
  }

  // Every kind of work item a kill leaves, with the user's files and the pieces a resume uses
  // beside them; links in the place of work folders lead to `outside`.
  std::vector<Planted> plantLeftovers(const fs::path& outside) {
    std::vector<Planted> p;
    auto file = [&](const fs::path& f, bool gone) {
      EXPECT_TRUE(makeDirs(f.parent_path(), 0755).ok());
      EXPECT_TRUE(writeFile(placeOf(f), "bytes", 0644).ok());
      p.push_back({f, gone});
    };
    auto folder = [&](const fs::path& d) {
      EXPECT_TRUE(makeDirs(d / "crops", 0755).ok());
      EXPECT_TRUE(writeFile(placeOf(d / "frame_000001.jpg"), "bytes", 0644).ok());
      p.push_back({d, true});
    };
    auto link = [&](const fs::path& l) {
      EXPECT_TRUE(makeDirs(l.parent_path(), 0755).ok());
      fs::create_directory_symlink(outside, l);
      p.push_back({l, true});
    };
    // As the job makes and records it; the kill leaves both.
    auto recorded = [&](const WorkShape& shape, const fs::path& where) {
      auto made = shape.at == WorkShape::At::TempFolder ? makeTempWork(shape, kTag) : makeRecordedWork(shape, where, kTag);
      EXPECT_TRUE(made.ok() && made->recorded()) << shape.kind;
      if (!made.ok()) return fs::path();
      const fs::path item = made->path();
      if (shape.item == WorkItem::Folder) {
        folder(item);
      } else {
        EXPECT_TRUE(writeFile(placeOf(item), "bytes", 0644).ok());
        p.push_back({item, true});
      }
      made->keep();
      return item;
    };
    const fs::path p1 = appDir / "projects" / "P1", p2 = appDir / "projects" / "P2";
    // Levelling copies in the project audio folder.
    file(p1 / "audio" / "shot_1.mp3", false);
    file(p1 / "audio" / "shot_1.norm.mp3", true);
    file(p1 / "audio" / "merged_2.norm.WAV", true);
    // The clip export's work folders in the project folder.
    folder(p1 / (".clip_export_" + kTag));
    link(p1 / (".clip_export_" + kTag + "-2"));
    file(p1 / "script_versions.json", false);
    // The analysis: piece 0 is what the resume point names, piece 1 was under way.
    const fs::path chunk = p1 / "chunk";
    EXPECT_TRUE(makeDirs(chunk, 0755).ok());
    EXPECT_TRUE(writeFile(placeOf(chunk / kResumePointFile), R"({"currentIndex":1})", 0644).ok());
    p.push_back({chunk / kResumePointFile, false});
    for (const char* piece : {"chunk_000_raw.mp4", "chunk_000.mp4", "chunk_000.annotated"}) file(chunk / piece, false);
    for (const char* piece : {"chunk_001_raw.mp4", "chunk_001.mp4", "chunk_001.annotated"}) file(chunk / piece, true);
    folder(chunk / "chunk_000.mp4_anno_frames");
    folder(chunk / "chunk_000_mosaic_final.mp4_anno_frames");
    for (const char* work : {"chunk_000.mp4_anno.filter.txt", "chunk_000.mp4_anno.cmd.txt", "chunk_000.mp4.tmp.mp4",
                             "chunk_001_raw.4242-1.part.mp4", "chunk_000_mosaic_src.mp4", "chunk_000_mosaic_raw.mp4",
                             "chunk_000_sd_1.mp4", "chunk_000_sd_scene_0_src.mp4", "chunk_000_scene_2_src.mp4",
                             "chunk_001_ffmpeg_scene.mp4"})
      file(chunk / work, true);
    link(chunk / "chunk_002.mp4_anno_frames");
    file(chunk / "notes.txt", false);
    file(chunk / "chunk_x.mp4", false);
    // A project analysed before resume points were kept: its piece files all stay.
    for (const char* piece : {"chunk_000_raw.mp4", "chunk_000.mp4", "chunk_000.annotated", "chunk_003_raw.mp4"})
      file(p2 / "chunk" / piece, false);
    folder(p2 / "chunk" / "chunk_003.mp4_anno_frames");
    // Beside the user's outputs: the crop's, the clip join's and the montage's work files.
    const fs::path out = appDir / "out";
    file(out / "cut.mp4", false);
    for (const WorkShape* shape : {&kCropWork, &kJoinWork, &kMontageOutputWork}) recorded(*shape, out / "cut.mp4");
    // A name of that shape the job never made (nobody recorded its file): not the job's to remove.
    file(out / ("cut.mp4." + kTag + ".crop_tmp2.mp4"), false);
    // The work folders and files in the temporary folder, each by its record.
    const fs::path temp = appDir / "tmp";
    for (const WorkShape* shape : {&kMontageFolderWork, &kSceneSamplesWork, &kRoleAnchorWork, &kTranscribeWork,
                                   &kFilterScriptWork})
      recorded(*shape, temp);
    // A link put at a work folder's name is not what the job made: it stays, and so does its target.
    const fs::path linked = temp / ("montage_export_" + kTag + "-Zz9Yy8");
    fs::create_directory_symlink(outside, linked);
    p.push_back({linked, false});
    file(temp / ("montage_export_other-a1B2c3") / "seg_0000.mp4", false);
    // The files made for tools in the project folders, under the names they were made with.
    const std::string hex(32, 'a');
    file(p1 / "audio" / ("_concat_list." + hex + ".part.txt"), true);
    file(p1 / "montage-media" / ("_tmp_1.bin." + hex + ".part"), true);
    file(p1 / "audio" / ("take." + hex.substr(1) + ".part.mp3"), false);
    return p;
  }

  std::set<std::string> records() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(appDir / kWorkRecordsFolder, ec), end; !ec && it != end; it.increment(ec))
      out.insert(it->path().filename().string());
    return out;
  }

  std::optional<std::string> oldTmp;

  static bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
  }
};

}  // namespace

TEST_F(LeftoversTest, TheOnlyCopyRemovesEveryKindOfLeftoverAtStart) {
  q::testing_support::OutsideWatch outside(appDir.parent_path() / (appDir.filename().string() + "-outside"));
  const auto planted = plantLeftovers(outside.dir());
  ASSERT_EQ(records().size(), 8u);
  tidyOwnFolders(projectLeftoverSweeps(), workShapes());
  for (const auto& p : planted) EXPECT_EQ(present(p.path), !p.gone) << p.path;
  EXPECT_TRUE(records().empty());
  EXPECT_EQ(outside.changes(), "");
  fs::remove_all(outside.dir());
}

// Another copy runs: what looks left over may be its work under way, so a start leaves it all.
TEST_F(LeftoversTest, ACopyThatIsNotAloneLeavesAnotherCopysWork) {
  q::testing_support::OutsideWatch outside(appDir.parent_path() / (appDir.filename().string() + "-outside"));
  tidyOwnFolders(projectLeftoverSweeps(), workShapes());  // this process is the copy that runs
  const auto planted = plantLeftovers(outside.dir());
  const auto before = records();
  ASSERT_TRUE(q::testing_support::inProcesses(1, [](int) {
    tidyOwnFolders(projectLeftoverSweeps(), workShapes());
    return true;
  }));
  for (const auto& p : planted) EXPECT_TRUE(present(p.path)) << p.path;
  EXPECT_EQ(records(), before);
  EXPECT_EQ(outside.changes(), "");
  fs::remove_all(outside.dir());
}
