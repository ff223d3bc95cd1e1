// The long jobs: proxy video, whole-film scene detection (stand-in PySceneDetect and the ffmpeg
// engine), shot detection, and the scene split of one analysis piece with the fake back end.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>

#include "core/job_slot.h"
#include "core/numbers.h"
#include "core/process.h"
#include "core/work_record.h"
#include "media/run.h"
#include "media/probe.h"
#include "media/proxy.h"
#include "media/scenes.h"
#include "media/segment_split.h"
#include "media/shots.h"
#include "media/timetext.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/media/media_support.h"
#include "tests/support/waits.h"
#include "tests/support/places.h"

using namespace q;
using namespace q::testing;
using namespace std::chrono_literals;
using fake::FakeBackend;
using fake::Reply;
namespace fs = std::filesystem;

namespace {

// Polls because the file can exist before its number has been written. The number is parsed into a
// local first, so an empty or half-made file leaves pid at -1, which is also what the caller gets
// when the wait runs out.
pid_t readPid(const fs::path& file) {
  pid_t pid = -1;
  (void)q::testing_support::eventually([&] {
    std::ifstream f(file);
    int read = 0;
    if (!(f >> read) || read <= 0) return false;
    pid = read;
    return true;
  });
  return pid;
}

// Accepts n or more jobs, so a job that registers early does no harm. A wait that runs out gives
// false, and callers assert on it before they cancel anything.
bool waitRunning(JobSlot& slot, std::size_t n) {
  return q::testing_support::eventually([&] { return runningJobs(slot) >= n; });
}

// The whole trimmed output becomes one element: a single AAC stream gives {"aac"}, while two
// streams would give one string with a line break inside. Comparing with {"aac"} therefore also
// checks that there is exactly one sound stream. No output gives an empty list.
std::vector<std::string> audioCodecsOf(const std::string& path) {
  ProcessOptions o;
  o.argv = {"ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
            path};
  o.timeout = 30s;
  auto r = runProcess(o);
  std::vector<std::string> out;
  std::string_view t = trimAscii(r.out);
  if (!t.empty()) out.emplace_back(t);
  return out;
}

}  // namespace

// ---------------------------------------------------------------- proxy

class Proxy : public MediaTest {
 protected:
  // An output folder the project check allows.
  fs::path projectOut(const std::string& code) const { return appDir / "projects" / code; }
};

// At 804 rows the source is above the 720 limit, so it is really encoded. Scaling by 720/804 can
// land on an odd width, which H.264 encoders refuse for the usual 4:2:0 pictures, hence the check
// on the remainder.
TEST_F(Proxy, OddWidthFilmWithPcmSoundGetsAnEvenWidthAndAac) {
  const fs::path out = projectOut("out");
  auto r = json::parse(GenerateProxyVideo(app, fixture("wide804.mov"), out.string(), "c1"));
  ASSERT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["proxyPath"], (out / "proxy" / "proxy.mp4").string());
  EXPECT_EQ(r["message"], "已从 804p 源视频生成 720P 代理文件");
  EXPECT_EQ(r["error"], "");
  // The size is probed from the written file instead of being taken from the answer, so a wrong
  // scale filter shows up here. The pair holds width first, then height.
  auto size = getVideoResolution(r["proxyPath"]);
  ASSERT_TRUE(size.ok()) << size.error().message();
  EXPECT_EQ(size->second, 720);
  EXPECT_EQ(size->first % 2, 0);
  EXPECT_EQ(audioCodecsOf(r["proxyPath"]), std::vector<std::string>{"aac"});
  auto ev = events("proxy-video-progress");
  ASSERT_FALSE(ev.empty());
  // The whole object is compared, so an extra or missing key fails as well as a wrong value. The
  // last event must show the current time equal to the total.
  EXPECT_EQ(ev.back(), (json{{"code", "c1"}, {"progress", 100}, {"current", "2s"}, {"total", "2s"}}));
  EXPECT_EQ(runningJobs(app.media.proxy), 0u);
}

TEST_F(Proxy, TallFilmReportsRisingProgressAndKeepsMp4Sound) {
  const fs::path out = projectOut("out");
  auto r = json::parse(GenerateProxyVideo(app, fixture("tall600.mp4"), out.string(), "c2"));
  ASSERT_EQ(r["success"], true) << r["error"];
  auto ev = events("proxy-video-progress");
  // The loop below leaves out the last event; with a single event it would check nothing, so two
  // are demanded.
  ASSERT_GE(ev.size(), 2u);
  // Starting at -1 lets a first value of 0 pass. Equal neighbours are allowed here: progress may
  // stand still but must not fall.
  int last = -1;
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["total"], "600s");
    EXPECT_GE(ev[i]["progress"].get<int>(), last);
    last = ev[i]["progress"];
  }
  EXPECT_EQ(ev.back()["progress"], 100);
  EXPECT_EQ(ev.back()["current"], "600s");
}

// A film of 720 rows or fewer is answered with its own path. The output folder given here lies
// outside the projects folder, and it must still not exist afterwards, so the skip has to happen
// without preparing any output.
TEST_F(Proxy, SmallFilmIsItsOwnProxyAndInputErrors) {
  auto r = json::parse(GenerateProxyVideo(app, fixture("small720.mp4"), (appDir / "o").string(), "c"));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["skipped"], true);
  EXPECT_EQ(r["proxyPath"], fixture("small720.mp4"));
  EXPECT_EQ(r["message"], "视频分辨率 720p 已为 720P 或更低，无需生成代理");
  EXPECT_TRUE(events("proxy-video-progress").empty());
  EXPECT_FALSE(fs::exists(appDir / "o"));

  // Keeps just the error text. The five calls below each fail for a different reason, from an
  // empty path to a file ffprobe cannot read.
  auto err = [&](const std::string& src, const std::string& dir) {
    return json::parse(GenerateProxyVideo(app, src, dir, "c"))["error"].get<std::string>();
  };
  EXPECT_EQ(err("", "x"), "源视频路径为空");
  EXPECT_EQ(err(fixture("nope.mp4"), "x"), "源视频文件不存在或不是普通文件: " + fixture("nope.mp4"));
  EXPECT_EQ(err(fixture("small720.mp4"), ""), "输出目录为空");
  // A sound file is read by ffprobe without trouble but has no picture stream, so it gets its own
  // message. The text file in the next case makes ffprobe itself fail, which reports the exit
  // status instead.
  EXPECT_EQ(err(fixture("audio.m4a"), "x"), "未找到视频流");
  EXPECT_TRUE(startsWith(err(fixture("subtitle.txt"), "x"), "获取视频信息失败: exit status"));
}

// The wrapper calls ffprobe by its bare name, so PATH must lead to the real one and not back to
// the wrapper. With no total to divide by, a share cannot be worked out, and progress stays at 0
// until the closing event.
TEST_F(Proxy, FilmWithoutDurationSendsZeroThenTheEnd) {
  // ffprobe as it is, except that it knows no duration.
  writeScript(appDir / "bin" / "ffprobe", "ffprobe \"$@\" | sed 's/\"duration\": \"[^\"]*\"/\"duration\": \"N\\/A\"/g'");
  auto r = json::parse(GenerateProxyVideo(app, fixture("wide804.mov"), projectOut("o").string(), "c"));
  ASSERT_EQ(r["success"], true) << r["error"];
  auto ev = events("proxy-video-progress");
  ASSERT_FALSE(ev.empty());
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["progress"], 0);
    EXPECT_EQ(ev[i]["total"], "0s");
  }
  EXPECT_EQ(ev.back(), (json{{"code", "c"}, {"progress", 100}, {"current", "0s"}, {"total", "0s"}}));
}

// The script writes one line to stderr and exits with 1. The expected error ends without the line
// break that echo adds, so the detail is trimmed here, unlike the message of a failed piece cut in
// PieceSplit.
TEST_F(Proxy, EncoderFailureSendsNoProgress100) {
  writeScript(appDir / "bin" / "ffmpeg", "echo 'encoder exploded' >&2; exit 1");
  auto r = json::parse(GenerateProxyVideo(app, fixture("wide804.mov"), projectOut("o").string(), "c"));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"], "FFmpeg 转码失败: exit status 1\n详细错误: encoder exploded");
  for (const auto& e : events("proxy-video-progress")) EXPECT_NE(e["progress"], 100);
}

// Two encodes share one job slot, and a single cancel call must end both. They write to different
// project folders so that each one's partial file can be checked on its own.
TEST_F(Proxy, CancelDeletesTheFileAndReachesEveryRun) {
  // ffmpeg reading its input at the film's own pace, so the encode is still going when cancelled.
  writeScript(appDir / "bin" / "ffmpeg", "exec " + realFFmpeg() + " -re \"$@\"");
  auto first = std::async(std::launch::async, [&] {
    return json::parse(GenerateProxyVideo(app, fixture("tall600.mp4"), projectOut("a").string(), "a"));
  });
  auto second = std::async(std::launch::async, [&] {
    return json::parse(GenerateProxyVideo(app, fixture("tall600.mp4"), projectOut("b").string(), "b"));
  });
  // Both jobs must be in the slot before the cancel. One that registered later would miss it and
  // go on reading a 600-second film at normal speed, leaving get() blocked for minutes.
  ASSERT_TRUE(waitRunning(app.media.proxy, 2));
  // A progress event from job a shows that its encode is under way, so the missing file further
  // down is a matter of deletion and not of a job that never began writing.
  ASSERT_TRUE(sink->waitFor("proxy-video-progress", [](const json& j) { return j["code"] == "a"; }, 60s));
  EXPECT_EQ(CancelProxyVideo(app), R"({"success":true,"message":"已取消代理视频生成"})");
  // Futures cannot be copied, so the loop goes over pointers. Each get() also waits for its job to
  // finish, which must come before the file and event checks below.
  for (auto* f : {&first, &second}) {
    auto r = f->get();
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["cancelled"], true);
    EXPECT_EQ(r["error"], "用户取消了任务");
  }
  EXPECT_FALSE(fs::exists(projectOut("a") / "proxy" / "proxy.mp4"));
  EXPECT_FALSE(fs::exists(projectOut("b") / "proxy" / "proxy.mp4"));
  int cancelEvents = 0;
  for (const auto& e : events("proxy-video-progress")) {
    if (e.contains("cancelled")) {
      ++cancelEvents;
      EXPECT_EQ(e["progress"], 0);
    }
    EXPECT_NE(e["progress"], 100);
  }
  // One cancel event per job, with progress 0. A count of 1 would mean that a job ended silently;
  // more than 2, that one reported its cancel twice.
  EXPECT_EQ(cancelEvents, 2);
  EXPECT_EQ(runningJobs(app.media.proxy), 0u);
  // Nothing running: the fixed answer all the same.
  EXPECT_EQ(CancelProxyVideo(app), R"({"success":true,"message":"已取消代理视频生成"})");
}

// ---------------------------------------------------------------- scenes

class Scenes : public MediaTest {};

// Runs the same checks with the scene table on either stream, since the parser must accept both.
// The third argument, "ignored", must not appear in the recorded command line.
TEST_F(Scenes, StandInTableOnStdoutOrStderr) {
  for (const char* scenario : {"stdout", "stderr"}) {
    // Events from the first pass would otherwise mix with those of the second and break the rising
    // progress check.
    sink->clear();
    installScenedetect(scenario);
    auto r = json::parse(DetectScenes(app, fixture("cuts60.mp4"), "ignored", "p1"));
    ASSERT_EQ(r["success"], true) << scenario << ": " << r["error"];
    EXPECT_EQ(r["engine"], "PySceneDetect");
    EXPECT_EQ(r["totalScenes"], 3);
    // PySceneDetect numbers its scenes from 1 and that number is kept as index, while
    // localSceneIndex starts at 0. The FFmpeg engine counts index from 0 as well, so the two
    // engines differ here.
    EXPECT_EQ(r["scenes"][0], json::parse(R"({"index":1,"segmentIndex":0,"localSceneIndex":0,
        "start":"00:00:00.000","end":"00:00:04.171","duration":"00:00:04.171"})"));
    // The key has to be present with an empty text: a missing key would read as null, which is not
    // equal to "".
    EXPECT_EQ(r["scenes"][2]["duration"], "");
    // The program got the whole-film command line with unbuffered output.
    std::ifstream args(appDir / "bin" / "scenedetect.args");
    std::string all((std::istreambuf_iterator<char>(args)), {});
    EXPECT_EQ(all, "-i\n" + fixture("cuts60.mp4") + "\n-v\ninfo\ndetect-content\n-t\n45\n-m\n3s\nlist-scenes\n");

    std::vector<int> progress;
    json completion;
    for (const auto& e : sink->events()) {
      // The sink holds the events of all names together, so the others are skipped. Under this one
      // name come two kinds of message, plain progress and the closing one with the scenes, told
      // apart by the "completed" key.
      if (e.name != "detect-scenes-progress") continue;
      EXPECT_EQ(e.data["code"], "p1");
      if (e.data.contains("completed")) {
        completion = e.data;
      } else {
        progress.push_back(e.data["progress"]);
      }
    }
    // Values come from the stand-in's lines 10, 10, 50, 50, 100; none is sent twice in a row.
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 100);
    // The strict comparison also rejects repeats: 10, 50, 100 passes while 10, 10, 50 fails.
    // Counting starts at 1 because each value is compared with the one before it.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_LT(progress[i - 1], progress[i]) << scenario;
    EXPECT_EQ(completion["progress"], 100);
    EXPECT_EQ(completion["scenes"].size(), 3u);
    std::vector<std::string> lines;
    for (const auto& e : events("detect-scenes-log")) lines.push_back(e["line"]);
    // Matches the whole line, so the stream label and the spacing count too.
    auto has = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) != lines.end(); };
    EXPECT_TRUE(has("[PySceneDetect] Detecting scenes..."));
    EXPECT_TRUE(has("===== STDOUT RAW ====="));
    EXPECT_TRUE(has("===== END RAW ====="));
    // The scenario is a C string, so it is turned into a std::string to compare the text and not
    // the pointers. The label must name the stream the row came from, and the row's own leading
    // space follows the space in the label.
    EXPECT_TRUE(has(std::string(scenario == std::string("stdout") ? "[STDOUT] " : "[STDERR] ") +
                    " |      1  |           1 | 00:00:00.000 |       101 | 00:00:04.171 |"));
  }
}

// A run that exits normally without a table is a success with no scenes, whereas a non-zero exit
// is a failure that carries the program's output in its message.
TEST_F(Scenes, StandInWithoutTableAndFailing) {
  installScenedetect("none");
  auto r = json::parse(DetectScenes(app, fixture("cuts60.mp4"), "", "p"));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["totalScenes"], 0);
  // An empty list, not null: code that walks the scenes can then do so without a special case.
  EXPECT_EQ(r["scenes"], json::array());

  setScenario("fail");
  sink->clear();
  r = json::parse(DetectScenes(app, fixture("cuts60.mp4"), "", "p"));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["error"],
            "PySceneDetect 分析失败: exit status 1\n详细: [PySceneDetect] Detecting scenes...\n"
            "[PySceneDetect] Error: failed to decode video");
  // A failed run closes with neither a completion nor a cancel event, so a listener that waits for
  // one of these must also look at the returned answer.
  for (const auto& e : events("detect-scenes-progress")) {
    EXPECT_FALSE(e.contains("completed"));
    EXPECT_FALSE(e.contains("cancelled"));
  }

  // The stand-in accepts the re-split command line of a rejected piece as well, and no other.
  const std::string program = (appDir / "bin" / "scenedetect").string();
  setScenario("stdout");
  ProcessOptions o;
  o.argv = {program, "-i", fixture("cuts60.mp4"), "-d", "2", "-b", "opencv", "-m", "30s", "detect-content",
            "--threshold", "45", "list-scenes"};
  o.envSet["PYTHONUNBUFFERED"] = "1";
  o.timeout = 30s;
  auto ok = runProcess(o);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(parsePySceneDetectOutput(ok.out).size(), 3u);
  // Dropping the last word makes the command line incomplete, and the script must refuse it with
  // 2. The environment is still right at this point, so the code can come from the arguments
  // alone.
  o.argv.pop_back();
  EXPECT_EQ(runProcess(o).exitCode, 2);
  o.argv.push_back("list-scenes");
  o.envSet.clear();
  // Clearing envSet is not enough, since the test's own environment might hold the variable and
  // hand it down. With the command line whole again, exit code 3 can only point to the missing
  // variable.
  o.envUnset = {"PYTHONUNBUFFERED"};
  EXPECT_EQ(runProcess(o).exitCode, 3);
}

// The hanging script starts a child and leaves the child's process id in a file. Ending just the
// script would leave that child running, so the cancel has to reach the whole process group.
TEST_F(Scenes, CancelEndsTheProcessGroupAndARerunWorks) {
  installScenedetect("hang");
  auto job = std::async(std::launch::async, [&] { return json::parse(DetectScenes(app, fixture("cuts60.mp4"), "", "p")); });
  const pid_t child = readPid(appDir / "bin" / "scenedetect.child");
  ASSERT_GT(child, 0);
  // Waits until the job has read output from the script, so the cancel hits a run in full swing
  // and not one that is still starting.
  ASSERT_TRUE(sink->waitFor("detect-scenes-progress", [](const json& j) { return j["progress"] == 5; }, 30s));
  EXPECT_EQ(CancelDetectScenes(app), R"({"success":true,"message":"已取消场景检测"})");
  auto r = job.get();
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_EQ(r["error"], "用户取消了任务");
  EXPECT_TRUE(processGone(child)) << "the stand-in's child " << child << " survived";
  int cancelled = 0;
  for (const auto& e : events("detect-scenes-progress")) {
    EXPECT_FALSE(e.contains("completed"));
    if (e.contains("cancelled")) ++cancelled;
  }
  EXPECT_EQ(cancelled, 1);

  // The next run is not cancelled by the earlier cancel.
  setScenario("stdout");
  sink->clear();
  r = json::parse(DetectScenes(app, fixture("cuts60.mp4"), "", "p"));
  EXPECT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["totalScenes"], 3);
  EXPECT_EQ(runningJobs(app.media.scene), 0u);
}

// Neither run can end by itself. If the second start replaced the first one's entry in the slot,
// the cancel would miss the first and a.get() would never return.
TEST_F(Scenes, SecondStartLeavesTheFirstCancellable) {
  installScenedetect("hang");
  auto a = std::async(std::launch::async, [&] { return json::parse(DetectScenes(app, fixture("cuts60.mp4"), "", "a")); });
  auto b = std::async(std::launch::async, [&] { return json::parse(DetectScenes(app, fixture("cuts60.mp4"), "", "b")); });
  ASSERT_TRUE(waitRunning(app.media.scene, 2));
  CancelDetectScenes(app);
  EXPECT_EQ(a.get()["cancelled"], true);
  EXPECT_EQ(b.get()["cancelled"], true);
}

// No scenedetect script is installed here, so the job falls back to ffmpeg. Cuts at 12.5 s and 30
// s in a 60-second film give three scenes: 0 to 12.5, 12.5 to 30 and 30 to 60.
TEST_F(Scenes, FFmpegEngineStartsAtZero) {
  auto r = json::parse(DetectScenes(app, fixture("cuts60.mp4"), "", "f"));
  ASSERT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["engine"], "FFmpeg");
  ASSERT_EQ(r["totalScenes"], 3);
  const auto& s = r["scenes"];
  EXPECT_EQ(s[0]["start"], "00:00:00.000");
  EXPECT_EQ(s[0]["end"], "00:00:12.500");
  EXPECT_EQ(s[1]["end"], "00:00:30.000");
  EXPECT_EQ(s[2]["start"], "00:00:30.000");
  EXPECT_EQ(s[2]["end"], "00:01:00.000");
  EXPECT_EQ(s[2]["index"], 2);
  auto progress = events("detect-scenes-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back()["completed"], true);
  EXPECT_EQ(progress.back()["scenes"].size(), 3u);

  EXPECT_EQ(json::parse(DetectScenes(app, "", "", "f"))["error"], "源视频路径为空");
  EXPECT_EQ(json::parse(DetectScenes(app, fixture("nope.mp4"), "", "f"))["error"],
            "源视频文件不存在或不是普通文件: " + fixture("nope.mp4"));
  auto bad = json::parse(DetectScenes(app, fixture("subtitle.txt"), "", "f"));
  EXPECT_EQ(bad["success"], false);
  EXPECT_TRUE(startsWith(bad["error"], "FFmpeg 场景检测失败: exit status")) << bad["error"];
}

TEST_F(Scenes, FFmpegEngineCancelThenRerun) {
  writeScript(appDir / "bin" / "ffmpeg", "exec " + realFFmpeg() + " -re \"$@\"");
  auto job = std::async(std::launch::async, [&] { return json::parse(DetectScenes(app, fixture("cuts60.mp4"), "", "f")); });
  ASSERT_TRUE(waitRunning(app.media.scene, 1));
  // The slot counts the job, which says nothing about how far ffmpeg has come. The pause gives it
  // time to start, and at normal reading speed the 60-second film is still far from its end.
  std::this_thread::sleep_for(300ms);
  CancelDetectScenes(app);
  auto r = job.get();
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_EQ(r["engine"], "FFmpeg");
  // With the slowed wrapper left in place the second run would take about a minute. Without it the
  // locator finds the ordinary ffmpeg again.
  fs::remove(appDir / "bin" / "ffmpeg");
  r = json::parse(DetectScenes(app, fixture("cuts60.mp4"), "", "f"));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["totalScenes"], 3);
}

// ---------------------------------------------------------------- shots

class Shots : public MediaTest {
 protected:
  // Creates the folder as well, because the job is given an existing project folder to save into.
  // It lies under "projects", where writing is allowed.
  fs::path project() {
    const fs::path p = appDir / "projects" / "P1";
    fs::create_directories(p);
    return p;
  }
};

// The same film gives three scenes but two shots, since the stretch before the first cut is not
// counted. The first shot runs from 12.5 s to 30 s, so 17.5 s long; the second runs to the end at
// 60 s.
TEST_F(Shots, CutsAreShotsAndTheFileIsWritten) {
  const fs::path dir = project();
  auto r = json::parse(DetectShots(app, fixture("cuts60.mp4"), dir.string(), "P1"));
  ASSERT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["engine"], "FFmpeg-scene-detect");
  ASSERT_EQ(r["totalShots"], 2);
  EXPECT_EQ(r["shots"][0], json::parse(R"({"index":0,"segmentIndex":0,"localSceneIndex":0,
      "start":"00:00:12.500","end":"00:00:30.000","duration":"00:00:17.500"})"));
  EXPECT_EQ(r["shots"][1]["end"], "00:01:00.000");
  EXPECT_EQ(r["saveMsg"], "已保存到 " + (dir / "detected_shots.json").string());

  auto text = readRegularFile(dir / "detected_shots.json", std::size_t{1} << 30);
  ASSERT_TRUE(text.ok());
  EXPECT_TRUE(startsWith(*text, "{\n  \"createdAt\": \"")) << *text;
  // Read with the ordered parser so that the keys come back as they stand in the file, and the
  // comparison below checks their order too.
  auto doc = parseOrderedJson(*text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"createdAt", "engine", "projectCode", "shots", "totalShots"}));
  // The saved file spells the engine in lower case, while the answer to the caller says
  // "FFmpeg-scene-detect". Both spellings are fixed by this test.
  EXPECT_EQ((*doc)["engine"], "ffmpeg-scene-detect");
  // The time changes with each run, so just its length is checked.
  EXPECT_EQ((*doc)["createdAt"].get<std::string>().size(), 19u);
  // Compares the exact permission bits: a file left at 0600, as temporary files often are, would
  // fail, and so would one that others may write.
  EXPECT_EQ(fs::status(dir / "detected_shots.json").permissions() & fs::perms::all, fs::perms(0644));

  auto back = json::parse(GetDetectedShots(dir.string()));
  EXPECT_EQ(back["success"], true);
  EXPECT_EQ(back["totalShots"], 2);
  EXPECT_EQ(back["shots"], r["shots"]);

  std::vector<std::string> lines;
  for (const auto& e : events("detect-shots-log")) lines.push_back(e["line"]);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "【分镜切分】ffmpeg scene detect 开始，视频总时长: 60.00 秒");
  EXPECT_NE(std::find(lines.begin(), lines.end(), "【分镜切分】检测到 2 个场景切换点"), lines.end());
  EXPECT_EQ(lines.back(), "[SAVE] 已保存到 " + (dir / "detected_shots.json").string());
  auto result = events("detect-shots-result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0]["totalShots"], 2);
  // Progress is capped: a time reported slightly past the film's length must not show as more than
  // 100.
  for (const auto& p : events("detect-shots-progress")) EXPECT_LE(p["progress"].get<int>(), 100);
}

// Finding no cut is a success and still writes the file. Trouble with saving is told in saveMsg,
// apart from the outcome of the detection.
TEST_F(Shots, NoCutsNoFolderAndReading) {
  const fs::path dir = project();
  auto r = json::parse(DetectShots(app, fixture("flat.mp4"), dir.string(), "P1"));
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["totalShots"], 0);
  EXPECT_TRUE(fs::exists(dir / "detected_shots.json"));

  r = json::parse(DetectShots(app, fixture("cuts60.mp4"), "", "P1"));
  EXPECT_EQ(r["saveMsg"], "未提供项目目录，未保存到文件");
  EXPECT_EQ(json::parse(DetectShots(app, "", "", "P1"))["error"], "缺少视频路径");
  // A folder outside the projects folder is not written to.
  r = json::parse(DetectShots(app, fixture("cuts60.mp4"), appDir.string(), "P1"));
  EXPECT_EQ(r["saveMsg"], "写入 detected_shots.json 失败: 非法的项目目录路径");
  EXPECT_FALSE(fs::exists(appDir / "detected_shots.json"));

  const fs::path empty = appDir / "projects" / "P2";
  fs::create_directories(empty);
  // A project without a saved file is answered as a success with no shots, so a caller need not
  // treat the first visit as an error.
  EXPECT_EQ(json::parse(GetDetectedShots(empty.string())),
            json::parse(R"({"success":true,"shots":[],"totalShots":0})"));
  EXPECT_EQ(json::parse(GetDetectedShots(""))["error"], "缺少项目目录");
  // Valid JSON of the wrong shape: a list where an object is expected must give the parse error.
  ASSERT_TRUE(writeFile(q::testing_support::placeOf(empty / "detected_shots.json"), "[1]", 0644).ok());
  EXPECT_TRUE(startsWith(json::parse(GetDetectedShots(empty.string()))["error"], "解析 detected_shots.json 失败: "));
  ASSERT_TRUE(writeFile(q::testing_support::placeOf(empty / "detected_shots.json"), R"({"shots":"x","totalShots":9})", 0644).ok());
  // The stored total of 9 is not passed on when "shots" is no list; the answer is 0, in step with
  // the empty list.
  EXPECT_EQ(json::parse(GetDetectedShots(empty.string()))["totalShots"], 0);
}

TEST_F(Shots, TimeLimitAfterCutsStillAnswersTheCuts) {
  // The real ffmpeg finds the cuts, then the run hangs on until the limit ends it.
  writeScript(appDir / "bin" / "ffmpeg", realFFmpeg() + " \"$@\"; sleep 60");
  // Long enough for the real run to finish on a loaded machine.
  mediaLimits().shotsJob = 8s;
  auto r = json::parse(DetectShots(app, fixture("cuts60.mp4"), "", "P1"));
  EXPECT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["totalShots"], 2);
  // Without any cut the limit is a failure.
  r = json::parse(DetectShots(app, fixture("flat.mp4"), "", "P1"));
  EXPECT_EQ(r["success"], false);
  EXPECT_TRUE(startsWith(r["error"], "ffmpeg 场景检测失败: context deadline exceeded\n详细: ")) << r["error"];
}

TEST_F(Shots, CancelThenRerun) {
  writeScript(appDir / "bin" / "ffmpeg", "exec " + realFFmpeg() + " -re \"$@\"");
  auto job = std::async(std::launch::async, [&] { return json::parse(DetectShots(app, fixture("cuts60.mp4"), "", "P1")); });
  ASSERT_TRUE(waitRunning(app.media.shots, 1));
  // ffmpeg has started once it names its input (it prints no banner).
  ASSERT_TRUE(sink->waitFor("detect-shots-log", [](const json& j) {
    return j["line"].get<std::string>().rfind("Input #0", 0) == 0;
  }, 30s));
  EXPECT_EQ(CancelDetectShots(app), R"({"success":true,"message":"已取消分镜切分"})");
  auto r = job.get();
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_EQ(r["error"], "用户取消了任务");
  // The cancel message must be the last progress event and must match in full, so no late progress
  // may follow it.
  EXPECT_EQ(events("detect-shots-progress").back(), (json{{"code", "P1"}, {"progress", 0}, {"cancelled", true}}));
  EXPECT_TRUE(events("detect-shots-result").empty());
  fs::remove(appDir / "bin" / "ffmpeg");
  r = json::parse(DetectShots(app, fixture("cuts60.mp4"), "", "P1"));
  EXPECT_EQ(r["success"], true);
}

// ---------------------------------------------------------------- piece split

class PieceSplit : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with a back
    // end that never started.
    ASSERT_GT(fb.start(), 0);
  }
  // Prepares the three answers a split asks for: the film path from the project setting, the
  // project detail as second source for that path, and the list of pieces. Calling it again within
  // a test sets the answers for the next case.
  void script(const std::string& settingPath, const json& segments, const json& fileInfo = nullptr) {
    fb.on("GET", "/desktop/project/setting", Reply::envelope({{"value", settingPath}}));
    fb.on("GET", "/desktop/project/detail", Reply::envelope({{"project", {{"file_info", fileInfo}}}}));
    fb.on("GET", "/desktop/video/analysis/segments", Reply::envelope({{"segments", segments}}));
  }
  json split(const std::string& code, int index, const SegmentSplitOptions& opt = {}) {
    return json::parse(DetectScenesInSegment(code, index, "tok", fb.url(), opt));
  }
  FakeBackend fb;
};

// The clip named after piece 1 is already in place, so nothing has to be cut. The piece number
// arrives as 1.0 and must still match 1, and the space in the project code shows whether the query
// is escaped.
TEST_F(PieceSplit, ExistingClipGivesTheThreeScenes) {
  const fs::path chunk = appDir / "projects" / "P 1" / "chunk";
  fs::create_directories(chunk);
  fs::copy_file(fixture("piece600.mp4"), chunk / "chunk_001.mp4");
  script(fixture("cuts60.mp4"), json::array({{{"index", 0}, {"start_time", "00:00:00.000"}, {"end_time", "00:10:00.000"}},
                                             {{"index", 1.0}, {"start_time", "00:10:00.000"}, {"end_time", "00:20:00.000"}}}));
  {
    auto r = split("P 1", 1);
    ASSERT_EQ(r["success"], true) << r["error"];
    EXPECT_EQ(r["segment_index"], 1);
    EXPECT_EQ(r["totalScenes"], 3);
    // Times within the clip are moved by the piece's start: 36 s becomes 00:10:36 and 300 s
    // becomes 00:15:00. The index jumps from 0 to 2 while localSceneIndex runs on without a gap,
    // so one cannot stand in for the other.
    EXPECT_EQ(r["scenes"], json::parse(R"([
      {"index":0,"segmentIndex":1,"localSceneIndex":0,"start":"00:10:00.000","end":"00:10:36.000","duration":"00:00:36.000"},
      {"index":2,"segmentIndex":1,"localSceneIndex":1,"start":"00:10:36.000","end":"00:15:00.000","duration":"00:04:24.000"},
      {"index":3,"segmentIndex":1,"localSceneIndex":2,"start":"00:15:00.000","end":"00:20:00.000","duration":"00:05:00.000"}])"));
  }
  // No temporary clip was made, and the code was sent escaped.
  EXPECT_EQ(std::distance(fs::directory_iterator(chunk), fs::directory_iterator()), 1);
  auto l = fb.requestsTo("/desktop/project/setting").at(0);
  EXPECT_EQ(l.queryValue("project_code"), "P 1");
  EXPECT_EQ(l.queryValue("key"), "video_path");
  EXPECT_EQ(l.header("Authorization"), "Bearer tok");
}

TEST_F(PieceSplit, BatchComparisonEqualsPairwise) {
  // Busy pictures give similarities all over the range; both ways must agree to the last digit.
  const fs::path dir = appDir / "frames";
  fs::create_directories(dir);
  ProcessOptions o;
  // One picture about every three seconds: 60 s times 0.3333 is 19.998, so 19 or 20 files come out
  // depending on rounding, and the check below asks for at least 19.
  o.argv = {realFFmpeg(), "-v", "error", "-i", fixture("busy60.mp4"), "-vf", "fps=0.3333,scale=320:-1", "-q:v", "2",
            (dir / "frame_%04d.png").string()};
  o.timeout = 60s;
  ASSERT_TRUE(runProcess(o).ok());
  std::vector<std::string> frames;
  for (const auto& e : fs::directory_iterator(dir)) frames.push_back(e.path().string());
  // A directory is listed in no fixed order. The zero-padded numbers make sorting by name the same
  // as sorting by time.
  std::sort(frames.begin(), frames.end());
  ASSERT_GE(frames.size(), 19u);
  auto batch = neighbourSimilarities(frames, SsimMode::Batch, nullptr);
  ASSERT_EQ(batch.size(), frames.size() - 1);
  // The one-run-per-pair values, measured side by side to keep the test short.
  std::vector<std::optional<double>> pairwise(batch.size());
  // Each run writes its own slot of a vector sized beforehand, so the eight workers need no lock.
  parallelFor(pairwise.size(), 8, [&](std::size_t i) { pairwise[i] = frameSimilarity(frames[i], frames[i + 1], nullptr); });
  EXPECT_EQ(batch, pairwise);
  int below = 0;
  for (const auto& v : batch) {
    ASSERT_TRUE(v.has_value());
    if (*v < 0.6) ++below;
  }
  // With values on both sides of 0.6 the comparison means something; two methods that gave the
  // same constant everywhere would agree as well.
  EXPECT_GT(below, 0);
  EXPECT_LT(below, static_cast<int>(batch.size()));
  // A gap in the sequence: the batch would pair the wrong frames, so each pair is measured alone.
  std::vector<std::string> gapped(frames.begin(), frames.begin() + 8);
  // Frames 0 to 7 without number 5 leave seven frames and six pairs. The first four pairs are
  // unchanged, g[4] compares frame 4 with 6, and g[5] compares 6 with 7, which is pairwise[6].
  gapped.erase(gapped.begin() + 5);
  auto g = neighbourSimilarities(gapped, SsimMode::Batch, nullptr);
  ASSERT_EQ(g.size(), 6u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(g[i], pairwise[i]) << i;
  EXPECT_EQ(g[5], pairwise[6]);
  EXPECT_EQ(g[4], frameSimilarity(frames[4], frames[6], nullptr));
  EXPECT_EQ(neighbourSimilarities({frames[0]}, SsimMode::Batch, nullptr).size(), 0u);
}

TEST_F(PieceSplit, TemporaryClipAndSampleFolderAreRemoved) {
  const fs::path tmp = appDir / "tmp";
  fs::create_directories(tmp);
  const char* oldTmp = std::getenv("TMPDIR");
  // Copied at once, because the pointer from getenv may no longer be valid after setenv changes
  // the variable.
  const std::string keep = oldTmp ? oldTmp : "";
  ::setenv("TMPDIR", tmp.c_str(), 1);
  // The setting holds no path, so the project detail is asked. Its file_info is a JSON text inside
  // a string, where the blank video_path must be passed over in favour of path.
  script("", json::array({{{"index", 0}, {"start_time", "00:00:00.000"}, {"end_time", "00:01:00.000"}}}),
         json(R"({"video_path":"   ","path":")" + fixture("cuts60.mp4") + R"("})"));
  auto r = split("P2", 0);
  // Put back before the first assertion, since a failing ASSERT leaves the test at once and later
  // tests would keep the changed folder.
  if (oldTmp) {
    ::setenv("TMPDIR", keep.c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
  ASSERT_EQ(r["success"], true) << r["error"];
  EXPECT_GE(r["totalScenes"].get<int>(), 1);
  EXPECT_EQ(r["scenes"][0]["start"], "00:00:00.000");
  EXPECT_TRUE(fs::exists(appDir / "projects" / "P2" / "chunk"));
  EXPECT_FALSE(fs::exists(appDir / "projects" / "P2" / "chunk" / "chunk_000_ffmpeg_scene.mp4"));
  EXPECT_TRUE(fs::is_empty(tmp));
  // The sample folder was recorded while it was there, and its record went with it.
  EXPECT_TRUE(fs::is_directory(appDir / kWorkRecordsFolder));
  EXPECT_TRUE(fs::is_empty(appDir / kWorkRecordsFolder));
}

TEST_F(PieceSplit, FailuresAndTheFallbackScene) {
  // A piece without an end time counts as not found, with the same message as a piece number that
  // is not in the list.
  script(fixture("cuts60.mp4"), json::array({{{"index", 0}, {"start_time", "00:00:00.000"}, {"end_time", ""}}}));
  EXPECT_EQ(split("P3", 0)["error"], "查询段落 0 失败: 段落不存在");
  EXPECT_EQ(split("P3", 7)["error"], "查询段落 7 失败: 段落不存在");
  // The project code becomes a folder name, so ".." or a slash could lead out of the projects
  // folder. Both are refused.
  EXPECT_EQ(split("..", 0)["error"], "无效的项目编码");
  EXPECT_EQ(split("a/b", 0)["error"], "无效的项目编码");

  script("", json::array(), nullptr);
  EXPECT_EQ(split("P3", 0)["error"], "获取原始视频路径失败（请先在桌面端设置原始视频路径）");
  // The list of pieces is empty too, yet the error speaks of the film: the path is checked before
  // the piece is looked up.
  script(fixture("nope.mp4"), json::array());
  EXPECT_EQ(split("P3", 0)["error"], "原始视频文件不存在或不是普通文件: " + fixture("nope.mp4"));
  script(appDir.string(), json::array());  // a folder is said to be what it is
  EXPECT_EQ(split("P3", 0)["error"], "不是普通文件: " + appDir.string());
  fb.reset();
  fb.on("GET", "/desktop/project/setting", Reply::fail("no"));
  fb.on("GET", "/desktop/project/detail", Reply::envelope({{"project", {{"file_info", "not json"}}}}));
  EXPECT_EQ(split("P3", 0)["error"], "获取原始视频路径失败（请先在桌面端设置原始视频路径）");

  // A clip that yields no frame and no length: the piece itself, with the back end's times.
  const fs::path chunk = appDir / "projects" / "P4" / "chunk";
  fs::create_directories(chunk);
  ASSERT_TRUE(writeFile(q::testing_support::placeOf(chunk / "chunk_002.mp4"), "x", 0644).ok());
  // The one-byte clip exists, so no cut is tried. ffprobe fails and ffmpeg exits well without
  // writing a picture, which leaves neither a length nor frames; the single scene then takes the
  // piece's own 20 to 30 minutes.
  writeScript(appDir / "bin" / "ffprobe", "exit 1");
  writeScript(appDir / "bin" / "ffmpeg", "exit 0");
  script(fixture("cuts60.mp4"), json::array({{{"index", 2}, {"start_time", "00:20:00.000"}, {"end_time", "00:30:00.000"}}}));
  auto r = split("P4", 2);
  ASSERT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["scenes"], json::parse(R"([{"index":0,"segmentIndex":2,"localSceneIndex":0,
      "start":"00:20:00.000","end":"00:30:00.000","duration":"00:10:00.000"}])"));

  // A failing cut leaves its message.
  fs::remove(appDir / "bin" / "ffprobe");
  fs::remove(appDir / "bin" / "ffmpeg");
  writeScript(appDir / "bin" / "ffmpeg", "echo 'cut refused' >&2; exit 1");
  // Project P5 has no clip yet, so the split must cut one and meets the failing script. Here the
  // line break from echo stays in the message.
  script(fixture("cuts60.mp4"), json::array({{{"index", 0}, {"start_time", "00:00:00.000"}, {"end_time", "00:00:10.000"}}}));
  EXPECT_EQ(split("P5", 0)["error"], "创建段落切片失败: exit status 1, ffmpeg: cut refused\n");
}

// ffprobe exits normally but prints no number, so the length has to come from the sampled frames
// instead.
TEST_F(PieceSplit, UnknownLengthEndsAtTheFrames) {
  const fs::path chunk = appDir / "projects" / "P6" / "chunk";
  fs::create_directories(chunk);
  fs::copy_file(fixture("piece600.mp4"), chunk / "chunk_000.mp4");
  writeScript(appDir / "bin" / "ffprobe", "echo N/A");
  script(fixture("cuts60.mp4"), json::array({{{"index", 0}, {"start_time", "00:00:00.000"}, {"end_time", "00:10:00.000"}}}));
  auto r = split("P6", 0);
  ASSERT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["scenes"].back()["end"], "00:10:00.000");  // 200 frames x 3 s
}
