// Every operation of the speech folders that writes or deletes, against links to a folder
// outside: a project folder handed over as "<projects>/abc/link/.." (or as "<projects>/abc" with
// a linked "audio"), and the folder the operation works in swapped for a link and back while the
// operation runs over and over. Nothing outside is written, made or deleted.
#include <functional>

#include "core/base64.h"
#include "speech/audio_files.h"
#include "speech/concat.h"
#include "speech/loudness.h"
#include "speech/materials.h"
#include "speech/recording.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/speech/speech_support.h"
#include "tests/support/link_swap.h"

namespace q::testing {
namespace {

using testing_support::FolderSwapper;
using testing_support::linkThenClimb;
using testing_support::OutsideWatch;

// What one call is handed.
struct Where {
  std::string project;                     // the project folder as the page hands it over
  std::vector<std::string> montageFiles;   // files of montage-media to remove
  std::string takeName;                    // the montage take's name
  std::string store;                       // the material store's address
};

struct Op {
  std::string name;
  // The folder, below the program folder, swapped for a link while the operation runs: the one it
  // works in, or the name it writes where it writes in an own folder itself (followed by rule).
  std::string swapped;
  bool takesProject;
  std::function<std::string(const Where&)> run;
};

// ctest lists each case by its name.
void PrintTo(const Op& op, std::ostream* os) { *os << op.name; }

std::string fixtureBase64(const std::string& name) { return base64Encode(*readText(speechFixture(name))); }

const std::vector<Op>& ops() {
  static const std::vector<Op> all = {
      {"SaveAudioFile", "projects/p3/audio", true,
       [](const Where& w) { return SaveAudioFile(w.project, "keep.mp3", base64Encode("no sound")); }},
      {"SaveAudioFileLevelled", "projects/p3/audio", true,
       [](const Where& w) { return SaveAudioFile(w.project, "shot_1.mp3", fixtureBase64("quiet.mp3")); }},
      {"NormalizeProjectTtsAudio", "projects/p3/audio", true,
       [](const Where& w) { return NormalizeProjectTtsAudio(w.project); }},
      {"DeleteAudioFile", "projects/p3/audio", true, [](const Where& w) { return DeleteAudioFile(w.project, "keep.mp3"); }},
      {"ClearProjectAudio", "projects/p3/audio", true, [](const Where& w) { return ClearProjectAudio(w.project); }},
      {"ConcatAudioFiles", "projects/p3/audio", true,
       [](const Where& w) { return ConcatAudioFiles(w.project, "a.mp3", "b.mp3", "merged_1.mp3"); }},
      {"EnsureBgmInProject", "projects/p3/audio", true,
       [](const Where& w) { return EnsureBgmInProject(w.project, w.store + "/m/5.mp3", 5, "mp3", "c1"); }},
      {"SaveRecordedAudioAsMp3", "projects/p3/audio", true,
       [](const Where& w) { return SaveRecordedAudioAsMp3(w.project, "keep.webm", fixtureBase64("take.webm")); }},
      {"SaveRecordedAudioToTemp", "montage-media/keep.mp3", false,
       [](const Where& w) { return SaveRecordedAudioToTemp(w.takeName, fixtureBase64("take.webm")); }},
      {"RemoveMontageMedia", "montage-media/takes", false, [](const Where& w) { return RemoveMontageMedia(w.montageFiles); }},
      {"EnsureVoiceMaterialLocal", "voice-materials/21.mp3", false,
       [](const Where& w) { return EnsureVoiceMaterialLocal(w.store + "/m/21.mp3", 21, "mp3"); }},
  };
  return all;
}

class FolderLinks : public SpeechTest, public ::testing::WithParamInterface<Op> {
 protected:
  void SetUp() override {
    SpeechTest::SetUp();
    ASSERT_GT(store.start(), 0);
    fake::Reply sound;
    sound.contentType = "audio/mpeg";
    sound.body = *readText(speechFixture("tone_24k_mono.mp3"));
    store.on("GET", "/m/5.mp3", sound);
    store.on("GET", "/m/21.mp3", sound);
    watch = std::make_unique<OutsideWatch>(appDir / "outside");
    // The project the swaps run on, with what its operations work with.
    const fs::path audio3 = appDir / "projects" / "p3" / "audio";
    fs::create_directories(audio3);
    fs::copy_file(speechFixture("tone_44k_stereo.mp3"), audio3 / "a.mp3");
    fs::copy_file(speechFixture("tone_44k_stereo.mp3"), audio3 / "b.mp3");
    fs::copy_file(speechFixture("quiet.mp3"), audio3 / "shot_2.mp3");
    fs::create_directories(appDir / "montage-media" / "takes");
  }
  void TearDown() override {
    store.stop();
    SpeechTest::TearDown();
  }
  fake::FakeBackend store;
  std::unique_ptr<OutsideWatch> watch;
};

TEST_P(FolderLinks, NothingOutsideChanges) {
  const Op& op = GetParam();
  const fs::path projects = appDir / "projects";
  const fs::path montage = appDir / "montage-media";

  // (a) The folder handed over climbs out of a link, or holds a linked "audio".
  const std::string climbing = linkThenClimb(projects, "audio", watch->dir());
  const std::string montageClimbing = linkThenClimb(montage, "audio", watch->dir());
  struct Layout {
    Where where;
    std::string refusal;
  };
  const Layout layouts[] = {
      {{climbing, {montageClimbing + "/audio/keep.mp3", montageClimbing + "/audio/sub/keep.json"},
        "abc/link/../audio/keep", store.url()},
       "非法的项目目录路径"},
      {{(projects / "abc").string(), {(montage / "abc" / "audio" / "keep.mp3").string()}, "keep", store.url()},
       "项目目录中的链接不可使用: " + (projects / "abc" / "audio").string()},
  };
  for (const auto& layout : layouts) {
    SCOPED_TRACE(layout.where.project);
    const json r = parsed(op.run(layout.where));
    if (op.takesProject) {
      EXPECT_EQ(r["success"], false) << r;
      EXPECT_EQ(r["error"], layout.refusal) << r;
    }
    if (op.name == "RemoveMontageMedia") {
      EXPECT_EQ(r["removed"], 0) << r;
    }
    EXPECT_EQ(watch->changes(), "");
  }

  // (b) The folder it works in is swapped for a link to outside and back while it runs.
  const Where where{(projects / "p3").string(),
                    {(montage / "takes" / "keep.mp3").string(), (montage / "takes" / "sub" / "keep.json").string(),
                     (montage / "takes" / "sub").string()},
                    "keep",
                    store.url()};
  constexpr int kBatches = 15, kRoundsPerBatch = 10;
  const fs::path swapped = appDir / op.swapped;
  int succeeded = 0;
  for (int batch = 0; batch < kBatches && watch->changes().empty(); ++batch) {
    // A name swapped in an own folder starts as a folder: (a) may have written it as a file.
    if (fs::is_regular_file(fs::symlink_status(swapped))) fs::remove(swapped);
    {
      FolderSwapper swapper(swapped, watch->dir());
      while (swapper.rounds() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      for (int round = 0; round < kRoundsPerBatch; ++round) {
        if (parsed(op.run(where)).value("success", false)) ++succeeded;
        if (const std::string changed = watch->changes(); !changed.empty()) {
          ADD_FAILURE() << "batch " << batch << ", round " << round << " changed outside: " << changed;
          break;
        }
      }
    }
    // A call that made the folder (or wrote the name) while the swapper had it away leaves the
    // swapper unable to put the real one back, and it swaps no more: with no swapper running,
    // the one made is dropped and the real one, which the swapper keeps beside it, put back.
    fs::path aside = swapped;
    aside += ".swapped-aside";
    if (fs::exists(fs::symlink_status(aside))) {
      fs::remove_all(swapped);
      fs::rename(aside, swapped);
    }
  }
  EXPECT_EQ(watch->changes(), "");
  // The calls did their work whenever they met the real folder.
  EXPECT_GT(succeeded, 0);
}

INSTANTIATE_TEST_SUITE_P(Speech, FolderLinks, ::testing::ValuesIn(ops()),
                         [](const ::testing::TestParamInfo<Op>& info) { return info.param.name; });

}  // namespace
}  // namespace q::testing
