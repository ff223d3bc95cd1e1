// One job per output file, work files named per job, and no success for a file that does not
// play: the crop, clip and montage jobs on a short generated film, some with a stand-in ffmpeg.
#include <functional>
#include <latch>
#include <set>
#include <thread>

#include "core/files.h"
#include "export/clip_export.h"
#include "export/crop.h"
#include "export/job_common.h"
#include "export/montage_export.h"
#include "tests/export/export_support.h"

namespace q::testing {
namespace {

// One kind of job: its event and its start for an output path.
struct JobKind {
  const char* name;
  const char* event;
  // Returns the job's id, which waitEnd needs to find that job's last event.
  std::function<std::string(App&, const std::string& output)> start;
};

class OneOutputTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    film = (appDir / "film.mp4").string();
    auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=2", "-f",
                  "lavfi", "-i", "sine=f=2000:sample_rate=44100:d=2", "-c:v", "libx264", "-preset", "ultrafast",
                  "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2", film});
    ASSERT_TRUE(r.ok()) << r.err;
  }

  // Each kind makes a 2-s film with sound from the 2-s source.
  std::vector<JobKind> kinds() {
    // Plain copies for the lambdas to capture by value, since they run after this function has
    // returned.
    const std::string src = film, dir = project.string(), work = (appDir / "work").string();
    return {
        {"crop", "crop-video-progress",
         [src](App& a, const std::string& o) {
           return StartCropVideo(a, json({{"inputPath", src}, {"outputPath", o}, {"startSec", 0}, {"endSec", 2},
                                          {"fps", 10}, {"rawFps", 25}})
                                        .dump());
         }},
        {"clip", "clip-export-progress",
         [src, dir](App& a, const std::string& o) {
           json shot = {{"clip_id", "c"}, {"type", "video"}, {"startSec", 0}, {"endSec", 2}, {"audio", ""}};
           return ExportClipVideo(a, json({{"inputPath", src}, {"outputPath", o}, {"projectDir", dir},
                                           {"shots", json::array({shot})}})
                                         .dump());
         }},
        {"montage", "montage-export-progress",
         [src, work](App& a, const std::string& o) {
           json shot = {{"type", "video"}, {"inputPath", src}, {"srcStart", 0}, {"srcEnd", 2}};
           // Size and rate equal those of the generated film.
           return ExportMontageVideo(a, json({{"outputPath", o}, {"shots", json::array({shot})}, {"width", 160},
                                              {"height", 90}, {"fps", 25}, {"workDir", work}})
                                            .dump());
         }},
    };
  }

  // A stand-in ffmpeg beside the program: `body` runs with $last (the last argument) and $out
  // (that argument without "file:"); other runs go to the real one.
  void standIn(const std::string& body) {
    // A body that wants to replace the run must exit by itself; otherwise the script goes on to
    // the real ffmpeg with the same arguments. Calling this again overwrites the earlier script.
    fs::create_directories(appDir / "bin");
    const std::string script =
        "#!/bin/sh\nfor a; do last=$a; done\nout=${last#file:}\n" + body + "\nexec ffmpeg \"$@\"\n";
    ASSERT_TRUE(writeText(appDir / "bin" / "ffmpeg", script, 0755).ok());
  }

  bool outputsHeld() {
    // Jobs change the set from their own threads, so it is read under its mutex.
    std::lock_guard<std::mutex> lk(app.exportJobs.cropMu);
    return !app.exportJobs.runningOutputs.empty();
  }
  std::set<std::string> namesIn(const fs::path& dir) {
    std::set<std::string> names;
    // File names only, without going into subfolders. The folder must exist, or the iterator
    // throws.
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
  }
  void expectPlays(const std::string& path, double seconds) {
    const auto v = probeStreamOf(path, "v"), a = probeStreamOf(path, "a");
    EXPECT_EQ(v.codec, "h264") << path;
    EXPECT_EQ(a.codec, "aac") << path;
    EXPECT_NEAR(v.duration, seconds, 0.1) << path;
  }

  std::string film;
};

// Either request may win the race, so the test works out from the end events which one was
// refused.
TEST_F(OneOutputTest, TwoJobsOnOneOutputStartedAtOnce) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.name);
    const std::string o = (out / (std::string(kind.name) + ".mp4")).string();
    std::string ids[2];
    // Holds both threads until each has arrived, so that the two starts overlap as closely as
    // possible.
    std::latch ready(2);
    std::vector<std::thread> starts;
    for (auto& id : ids) {
      // Each thread writes its own element of ids, and the array is read only after both joins.
      starts.emplace_back([&] {
        ready.arrive_and_wait();
        id = kind.start(app, o);
      });
    }
    for (auto& t : starts) t.join();
    const json ends[2] = {waitEnd(kind.event, ids[0]), waitEnd(kind.event, ids[1])};
    // If neither job was refused this picks 1, and the next check then fails.
    const int refused = ends[0].value("error", "") == kOutputBusy ? 0 : 1;
    // The whole event is compared, so a refusal may carry nothing beyond the expected failure.
    EXPECT_EQ(ends[refused], failedEvent(ids[refused], kOutputBusy));
    EXPECT_EQ(ends[1 - refused].value("success", false), true) << ends[1 - refused].dump();
    // The refused job must be turned away before it reports a start.
    EXPECT_TRUE(stages(kind.event, ids[refused], "start").empty());
    expectPlays(o, 2);
    EXPECT_FALSE(outputsHeld());

    // Once the first has ended the output is free again.
    const std::string again = kind.start(app, o);
    const json end = waitEnd(kind.event, again);
    EXPECT_EQ(end.value("success", false), true) << end.dump();
    expectPlays(o, 2);
    EXPECT_FALSE(outputsHeld());
  }
  // Three files after six successful jobs: no work file is left, neither by them nor by the
  // refused ones.
  EXPECT_EQ(namesIn(out), (std::set<std::string>{"clip.mp4", "crop.mp4", "montage.mp4"}));
}

// The output is held by the file it leads to, not by its text: a linked folder, dots in the path
// and a second hard link must all be refused.
TEST_F(OneOutputTest, AnotherSpellingOfTheOutputIsTheSameOutput) {
  fs::create_directories(out);
  fs::create_directory_symlink(out, appDir / "linked");
  // A hard link needs an existing file, so the output is written before the crop starts.
  ASSERT_TRUE(writeText(out / "cut.mp4", "older cut", 0644).ok());
  fs::create_hard_link(out / "cut.mp4", out / "hard.mp4");
  // The crop waits at its start until the second request has been answered.
  const std::string gate = (appDir / "go").string();
  // The wait ends by itself after 1500 turns of 0.02 s, about 30 s, so a test that stops early
  // does not leave the script waiting forever.
  standIn("case \"$last\" in *.crop_tmp.mp4) i=0; while [ ! -e '" + gate +
          "' ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done;; esac");
  const JobKind crop = kinds()[0];
  const std::string first = crop.start(app, (out / "cut.mp4").string());
  for (const fs::path& other : {appDir / "linked" / "cut.mp4", out / "." / "cut.mp4", out / ".." / "out" / "cut.mp4",
                               out / "hard.mp4"}) {
    // The second request is a clip export while a crop holds the file, so the hold must apply
    // across kinds of job.
    const std::string id = kinds()[1].start(app, other.string());
    EXPECT_EQ(waitEnd("clip-export-progress", id), failedEvent(id, kOutputBusy)) << other;
  }
  // Opened only after all four refusals; a crop that finished sooner would free the output and let
  // a later request through.
  ASSERT_TRUE(writeText(gate, "", 0644).ok());
  EXPECT_EQ(waitEnd(crop.event, first).value("success", false), true);
  EXPECT_FALSE(outputsHeld());
}

TEST_F(OneOutputTest, CropsToTwoOutputsInOneFolderRunSideBySide) {
  // Each crop holds at its start until both work files exist, so both run at once.
  const std::string gate = (appDir / "go").string();
  // The script creates the empty work file itself before it waits, which makes both names visible
  // while neither crop has begun encoding.
  standIn("case \"$last\" in *.crop_tmp.mp4) : > \"$out\"; i=0; while [ ! -e '" + gate +
          "' ] && [ $i -lt 1500 ]; do sleep 0.02; i=$((i+1)); done;; esac");
  const JobKind crop = kinds()[0];
  const std::string a = crop.start(app, (out / "a.mp4").string());
  const std::string b = crop.start(app, (out / "b.mp4").string());
  // A work file is named after its output and the job's id, so jobs in one folder do not write
  // over each other.
  const std::set<std::string> work = {"a.mp4." + sanitizeFilename(a) + ".crop_tmp.mp4",
                                      "b.mp4." + sanitizeFilename(b) + ".crop_tmp.mp4"};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Equality also demands that nothing else is in the folder, so neither final name may appear
  // while the crops are held.
  while (namesIn(out) != work && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(namesIn(out), work);
  ASSERT_TRUE(writeText(gate, "", 0644).ok());
  for (const auto& id : {a, b}) {
    const json end = waitEnd(crop.event, id);
    EXPECT_EQ(end.value("success", false), true) << end.dump();
  }
  expectPlays((out / "a.mp4").string(), 2);
  expectPlays((out / "b.mp4").string(), 2);
  EXPECT_EQ(namesIn(out), (std::set<std::string>{"a.mp4", "b.mp4"}));
}

TEST_F(OneOutputTest, TheFinishedFileCheck) {
  struct Case {
    std::string file;
    double planned;
    // sound demands an audio stream; longer accepts a file that runs past the planned time, but
    // not one that falls short.
    bool sound, longer;
    std::string error;  // "" when it passes
  };
  const std::string prefix = "导出文件校验失败: ";
  const std::string ntsc = exportFixture("film23976.mp4");  // 40.04 s: 2 % is more than 0.5 s
  // The allowed difference is 0.5 s or 2 % of the plan, whichever is more. For the 2 s film a plan
  // of 2.45 is 0.45 s off and passes, while 2.6 and 1.45 are 0.6 and 0.55 s off and fail. For the
  // 40.04 s film a plan of 39.4 allows 0.788 s and is 0.64 s off; 39.1 allows 0.782 s and is 0.94
  // s off.
  const std::vector<Case> cases = {
      {film, 2, true, false, ""},
      {film, 2.45, true, false, ""},
      {film, 2.6, true, false, prefix + "时长 2.0"},
      {film, 1.45, true, false, prefix + "时长 2.0"},
      {ntsc, 39.4, true, false, ""},
      {ntsc, 39.1, true, false, prefix + "时长 40.040 秒，应为 39.100 秒"},
      {film, 1, true, true, ""},
      {film, 2.6, true, true, prefix + "时长 2.0"},
      {exportFixture("silent.mp4"), 12, false, false, ""},
      {exportFixture("silent.mp4"), 12, true, false, prefix + "没有音频流"},
      {exportFixture("narr4.wav"), 4, false, false, prefix + "没有视频流"},
      {exportFixture("broken.wav"), 1, false, false, prefix + "没有视频流"},
      {(appDir / "none.mp4").string(), 1, false, false, prefix + "输出文件不存在"},
  };
  for (const auto& c : cases) {
    const auto e = finishedOutputError(c.file, c.planned, c.sound, c.longer);
    if (c.error.empty()) {
      EXPECT_FALSE(e) << c.file << " " << c.planned << ": " << e.value_or("");
    } else {
      // Only the beginning has to match, because the exact measured length can differ in its
      // decimals.
      EXPECT_EQ(e.value_or("").rfind(c.error, 0), 0u) << c.file << " " << c.planned << ": " << e.value_or("");
    }
  }
}

TEST_F(OneOutputTest, ACopiedCutIntoMkvMayStartAtTheKeyFrameBefore) {
  const std::string gop = (appDir / "gop.mp4").string();
  // At 25 frames a second, -g 250 lets key frames lie 10 s apart, so the cut at 7 s falls well
  // after the one at 0 s.
  auto r = run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=160x90:r=25:d=12", "-f", "lavfi",
                "-i", "sine=d=12", "-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-c:a", "aac", gop});
  ASSERT_TRUE(r.ok()) << r.err;
  const std::string cut = (out / "cut.mkv").string();
  // No size or rate is asked for, so the streams are copied, and a copy can only begin at a key
  // frame. The 2 s cut alone would be 50 frames; more than that shows the lead-in was kept and
  // still accepted.
  const std::string id = StartCropVideo(
      app, json({{"inputPath", gop}, {"outputPath", cut}, {"startSec", 7}, {"endSec", 9}}).dump());
  const json end = waitEnd("crop-video-progress", id);
  EXPECT_EQ(end.value("success", false), true) << end.dump();
  EXPECT_GT(probeStreamOf(cut, "v").frames, 50);  // from the key frame at 0 s
}

TEST_F(OneOutputTest, AnOutputThatComesOutWrongIsAFailure) {
  struct Case {
    // Index into kinds(): 0 crop, 1 clip, 2 montage.
    std::size_t kind;
    std::string write;  // shell commands that leave the wrong file at $out
    std::string error;
  };
  // Ends in "d=" so that each case can append its own length in seconds.
  const std::string lavfi = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=160x90:r=25:d=";
  const std::string sound = " -f lavfi -i sine=d=2 -c:a aac";
  // In turn: plain text, a film without its index, a clip of 1 s where 2 s were planned, and a
  // montage of the right length without sound.
  const std::vector<Case> cases = {
      {0, "printf 'not a film' > \"$out\"", "导出文件校验失败: 没有视频流"},
      // The index of an mp4 written without faststart is at its end: cut off with the tail.
      {0,
       lavfi + "2" + sound + " -f mp4 \"$out.whole\" && head -c 3000 \"$out.whole\" > \"$out\"; rm -f \"$out.whole\"",
       "导出文件校验失败: 没有视频流"},
      {1, lavfi + "1 -f lavfi -i sine=d=1 -c:a aac -f mp4 \"$out\"", "导出文件校验失败: 时长 1.0"},
      {2, lavfi + "2 -f mp4 \"$out\"", "导出文件校验失败: 没有音频流"},
  };
  for (const auto& c : cases) {
    const JobKind kind = kinds()[c.kind];
    SCOPED_TRACE(std::string(kind.name) + ": " + c.write);
    // Only the job's last write (beside the output, named after it) comes out wrong.
    standIn("case \"$last\" in *wrong.mp4.*) " + c.write + "; exit 0;; esac");
    const std::string o = (out / "wrong.mp4").string();
    const std::string id = kind.start(app, o);
    const json end = waitEnd(kind.event, id);
    EXPECT_EQ(end.value("failed", false), true) << end.dump();
    EXPECT_FALSE(end.contains("success")) << end.dump();
    EXPECT_EQ(end.value("error", "").rfind(c.error, 0), 0u) << end.dump();
    // The wrong file must be gone under its work name and must never have reached the output name.
    EXPECT_TRUE(namesIn(out).empty());
    EXPECT_FALSE(outputsHeld());
  }
}

}  // namespace
}  // namespace q::testing
