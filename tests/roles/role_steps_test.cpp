/*
 * Runs the steps that turn a film into a role library: sampling frames, cropping faces, grouping
 * the crops and resetting the project. The tests call these operations on sample films in a
 * project folder made by the fixture, then compare the JSON answer, the files on disk and the
 * recorded events. To act in the middle of a run they work from inside an event callback, wait on
 * the job slot, or put a shell script in front of ffmpeg or ffprobe. The step limits are shared
 * program state, so the fixture restores them around each test.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "core/events.h"
#include "core/process.h"
#include "media/tools.h"
#include "event_support.h"
#include "ort_test_support.h"
#include "roles/frame_files.h"
#include "roles/library_ops.h"
#include "roles/role_frames.h"
#include "roles/role_steps.h"
#include "roles/roles_db.h"
#include "shell/app.h"
#include "roles/operations.h"
#include "tests/roles/role_files.h"
#include "tests/shell/test_support.h"
#include "tests/support/waits.h"

using namespace q;
using namespace q::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using q::testing_support::childRunning;
using q::testing_support::eventually;

namespace {

// The steps' own events: what a step tells the page, without the running-job bookkeeping that
// follows each step's end.
std::vector<RecordedEvent> stepEvents(const RecordingSink& sink) {
  std::vector<RecordedEvent> out;
  for (auto& e : sink.events())
    if (e.name != "running-job-ended") out.push_back(std::move(e));
  return out;
}

// Film seconds of a time name ("frame_00-01-02.500.jpg" -> 62.5).
double timeOfName(const std::string& name) {
  // %d reads the padded fields as decimal, so "08" is 8 and not a bad octal number; %lf takes the
  // seconds with their milliseconds. The 3 counts the converted fields.
  int h = 0, m = 0;
  double s = 0;
  EXPECT_EQ(std::sscanf(name.c_str(), "frame_%d-%d-%lf.jpg", &h, &m, &s), 3) << name;
  return h * 3600 + m * 60 + s;
}

// Mean absolute difference of two pictures of the same size.
double lumaDistance(const std::string& a, const std::string& b) {
  auto ia = decodeImageFile(a);
  auto ib = decodeImageFile(b);
  EXPECT_TRUE(ia.ok() && ib.ok()) << a << " " << b;
  // The helper returns a number, so it cannot use ASSERT, which returns nothing. A picture that
  // cannot be read counts as 1e9 apart, far beyond the 255 that real pictures can reach.
  if (!ia.ok() || !ib.ok()) return 1e9;
  EXPECT_EQ(ia->width, ib->width);
  EXPECT_EQ(ia->height, ib->height);
  double sum = 0;
  // The loops below take their bounds from the first picture and read the second at the same
  // places, so pictures of different size must leave here.
  if (ia->width != ib->width || ia->height != ib->height) return 1e9;
  // Every other row and column is plenty to tell pictures apart.
  double n = 0;
  for (int y = 0; y < ia->height; y += 2)
    for (int x = 0; x < ia->width; x += 2, ++n) {
      std::uint8_t p[3], q2[3];
      ia->rgb8(x, y, p);
      ib->rgb8(x, y, q2);
      for (int c = 0; c < 3; ++c) sum += std::abs(int(p[c]) - int(q2[c]));
    }
  // n counts sampled pixels and each adds three channel differences, so the result is a mean per
  // channel from 0 to 255. A 960x540 picture gives 480 x 270 = 129600 samples and a divisor of
  // 388800.
  return sum / (3.0 * n);
}

// The ffmpeg processes whose parent is `parent`.
std::vector<pid_t> ffmpegsOf(pid_t parent) {
  std::vector<pid_t> out;
  // With an error code the walk over /proc ends on a failure instead of throwing; processes come
  // and go while it runs.
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    // Only the all-digit entries of /proc are processes; the others, such as "self" or "meminfo",
    // are passed over.
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // "pid (comm) state ppid ..."
    const auto open = stat.find('('), close = stat.rfind(')');
    // The last ')' closes the name, since a process name may itself hold brackets. The parent's
    // number starts four characters later: in "812 (ffmpeg) S 790" the bracket is at 11 and 790
    // begins at 15. A process that ended before its file was read gives an empty line and is
    // skipped here.
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    if (stat.substr(open + 1, close - open - 1) != "ffmpeg") continue;
    if (std::atol(stat.c_str() + close + 4) == parent) out.push_back(std::stoi(pid));
  }
  return out;
}

}  // namespace

// Gives a test its project folder, a recording sink and shorthands for the operations. The frame
// and face folders are only named here, not created, because several tests check that a step makes
// them, removes them or complains that they are missing.
class RoleSteps : public OrtTest {
 protected:
  void SetUp() override {
    OrtTest::SetUp();
    project = appDir / "projects" / "p1";
    fs::create_directories(project);
    frames = project / "role_frames";
    faces = project / "role_faces";
    sink = std::make_shared<RecordingSink>();
    useSink(sink);
    // The limits are reached through a shared reference, so a value set by one test would carry
    // over to the next. They are reset here and again in TearDown.
    roleStepLimits() = RoleStepLimits{};
  }
  void TearDown() override {
    roleStepLimits() = RoleStepLimits{};
    // Library handles stay open in a cache after a test is done with them, so the project's are
    // closed before the base class tears down.
    closeRolesDBHandles(project.string());
    OrtTest::TearDown();
  }
  void useSink(std::shared_ptr<EventSink> s) { q::testing::useSink(app, std::move(s)); }
  // Needed before any grouping that should succeed: ClusterRoleFaces reports an ArcFace error when
  // the model is not in place.
  void withModel() {
    useRealLibrary();
    putModel("random_projection.onnx", "arcface.onnx");
  }
  json extract(const std::string& name) {
    return json::parse(ExtractRoleFrames(app, film(name), project.string(), "P1"));
  }
  json extractAndDetect(const std::string& name) {
    return json::parse(ExtractAndDetectRoleFrames(app, film(name), project.string(), "P1"));
  }
  // An exact grab of the film at `t`, 540 rows high like the step's frames.
  std::string grab(const std::string& name, double t, const std::string& out) {
    // With -ss before -i ffmpeg jumps to the keyframe before t and, as it re-encodes, decodes and
    // drops pictures up to t, so the grab is exact. -y matters because the callers reuse the same
    // two output files. The width of -1 keeps the film's proportions.
    ProcessOptions o;
    o.argv = {findFFmpeg(), "-nostdin", "-v", "error", "-y", "-ss", std::to_string(t), "-i", film(name),
              "-frames:v", "1", "-vf", "scale=-1:540", "-q:v", "2", out};
    EXPECT_TRUE(runProcess(o).ok());
    return out;
  }
  // Frames look more like the film at their name's time than at a second either side (the
  // first, the last and two between: each check costs three ffmpeg runs).
  void expectFramesAtTheirNames(const std::string& name) {
    auto listed = listJpgFiles(frames.string());
    ASSERT_TRUE(listed && !listed->empty());
    const fs::path grabs = appDir / "grabs";
    fs::create_directories(grabs);
    std::set<std::string> picked;
    const std::size_t n = listed->size();
    // Ten frames give the positions 0, 3, 6 and 9. In a short list positions coincide, for example
    // 0, 0, 1, 1 for two frames, and the set keeps each name once.
    for (std::size_t i : {std::size_t(0), n / 3, 2 * n / 3, n - 1}) picked.insert((*listed)[i]);
    for (const auto& f : picked) {
      const double t = timeOfName(f);
      const std::string path = (frames / f).string();
      const double exact = lumaDistance(path, grab(name, t, (grabs / "exact.jpg").string()));
      for (double off : {-1.0, 1.0}) {
        // A grab before the start or past the end would give no useful picture. A frame at 0 is
        // compared only with 1, while one at 28 still gets both sides, 27 and 29.
        if (t + off < 0 || t + off > 29) continue;
        const double other = lumaDistance(path, grab(name, t + off, (grabs / "off.jpg").string()));
        // The comparison is relative because both pictures went through JPEG, so even the right
        // moment does not give a difference of zero. A frame named a second off would sit closer
        // to one of the neighbours.
        EXPECT_LT(exact, other) << f << " against " << t + off;
      }
    }
  }
  fs::path project, frames, faces;
  std::shared_ptr<RecordingSink> sink;
  App app;
};

TEST_F(RoleSteps, FramesEveryThreeSecondsNamedByTime) {
  const json r = extract("kf8.mp4");
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["frameDir"], frames.string());
  // Frames fall on 0, 3, ... 27 of the 30-second film, which makes ten; there is none at 30, where
  // the film ends.
  EXPECT_EQ(r["frameCount"], 10);
  std::set<std::string> want;
  for (int k = 0; k < 10; ++k) want.insert(roleFrameTimeName(3.0 * k));
  EXPECT_EQ(filesIn(frames), want);
  expectFramesAtTheirNames("kf8.mp4");

  const auto events = sink->dataOf("role-frames-progress");
  // At least one report must come before the closing one. How many there are and which seconds
  // they show depends on timing, so the earlier ones are checked only for their total and for a
  // whole-number percentage.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), (json{{"code", "P1"}, {"progress", 100}, {"current", "30s"}, {"total", "30s"}, {"done", true}}));
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["total"], "30s");
    EXPECT_TRUE(events[i]["progress"].is_number_integer());
  }
}

TEST_F(RoleSteps, InputErrorsLeaveTheFolderAlone) {
  // A file already in the frame folder shows that a rejected input is noticed before the step
  // clears anything.
  fs::create_directories(frames);
  ASSERT_TRUE(writeFile(frames / "keep.jpg", "x", 0644).ok());
  ASSERT_TRUE(writeFile(appDir / "notes.txt", "not a film", 0644).ok());
  const fs::path outside = appDir / "elsewhere";
  fs::create_directories(outside);
  struct Case {
    std::string film, dir, error;
  };
  // The rows move through the checks: the film path, then the project folder, then what ffprobe
  // says. The projects folder itself is refused as well, since a project must lie inside it. The
  // text file passes the path checks and fails in ffprobe, and the raw stream can be probed but
  // has no duration.
  for (const Case& c : std::vector<Case>{
           {"", project.string(), "视频路径为空"},
           {(appDir / "missing.mp4").string(), project.string(), "视频文件不存在"},
           {appDir.string(), project.string(), "视频文件不存在"},
           {film("kf8.mp4"), "", "项目目录为空"},
           {film("kf8.mp4"), outside.string(), "非法的项目目录路径"},
           {film("kf8.mp4"), (appDir / "projects").string(), "非法的项目目录路径"},
           {(appDir / "notes.txt").string(), project.string(), "获取视频信息失败: exit status 1"},
           {film("raw.h264"), project.string(), "无法获取视频时长"},
       }) {
    SCOPED_TRACE(c.film + " | " + c.dir);
    // Both operations share one signature and must reject the same input with the same words, so
    // one table serves them both.
    for (auto* op : {&ExtractRoleFrames, &ExtractAndDetectRoleFrames}) {
      const json r = json::parse((*op)(app, c.film, c.dir, "P1"));
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(r["error"], c.error);
      EXPECT_EQ(r["frameCount"], 0);
      EXPECT_EQ(r["frameDir"], "");
    }
  }
  EXPECT_EQ(filesIn(frames), std::set<std::string>{"keep.jpg"});
  EXPECT_TRUE(filesIn(outside).empty());
  // A rejected call must not leave an entry in the job slot, where a later cancel could find it.
  EXPECT_EQ(runningJobs(app.roles.roleExtract), 0u);
}

TEST_F(RoleSteps, FramesAndFacesTogether) {
  const json r = extractAndDetect("astronaut30.mp4");
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["frameCount"], 10);
  EXPECT_EQ(r["faceCount"], 10);
  EXPECT_EQ(r["facesDir"], faces.string());
  std::set<std::string> wantFrames, cropStems;
  for (int k = 0; k < 10; ++k) wantFrames.insert(roleFrameTimeName(3.0 * k));
  EXPECT_EQ(filesIn(frames), wantFrames);
  // One crop a frame, named after the frame's time ("frame_00-00-03.000_person_1.jpg").
  const std::set<std::string> crops = filesIn(faces);
  for (const auto& c : crops) {
    const std::size_t at = c.rfind("_person_");
    ASSERT_NE(at, std::string::npos) << c;
    // Cutting at "_person_" turns "frame_00-00-03.000_person_1.jpg" back into
    // "frame_00-00-03.000.jpg", so the crops can be compared with the frame names directly.
    cropStems.insert(c.substr(0, at) + ".jpg");
    EXPECT_EQ(c.substr(c.size() - 4), ".jpg");
  }
  EXPECT_EQ(cropStems, wantFrames);
  EXPECT_EQ(crops.size(), 10u);

  const auto facesEv = sink->dataOf("role-faces-progress");
  // One report for each of the ten examined frames, plus the closing one with "done".
  ASSERT_EQ(facesEv.size(), 11u);
  EXPECT_EQ(facesEv.back(),
            (json{{"code", "P1"}, {"progress", 100}, {"current", 10}, {"total", 10}, {"faces", 10}, {"done", true}}));
  // Reports may arrive in any order when several workers finish together, so the counts are
  // gathered in a set. Ten different values show that no count was reported twice or left out.
  std::set<int> seen;
  for (std::size_t i = 0; i + 1 < facesEv.size(); ++i) {
    EXPECT_EQ(facesEv[i]["total"], 10);
    seen.insert(facesEv[i]["current"].get<int>());
  }
  EXPECT_EQ(seen.size(), 10u);
  // The frame step ends before the face step, both as the last of their kind.
  const auto all = stepEvents(*sink);
  // Walks backwards with i-- > 0, which stops cleanly at the front although the index is unsigned.
  // It answers 0 when no event has the name, so the checks on it rely on both kinds having been
  // sent.
  auto lastOf = [&](const std::string& name) {
    for (std::size_t i = all.size(); i-- > 0;)
      if (all[i].name == name) return i;
    return std::size_t(0);
  };
  EXPECT_EQ(lastOf("role-faces-progress"), all.size() - 1);
  EXPECT_EQ(all[lastOf("role-frames-progress")].data["done"], true);

  // Grouping the crops into roles stores roles and vectors.
  withModel();
  sink->clear();
  const json c = json::parse(ClusterRoleFaces(app, project.string(), "P1"));
  ASSERT_EQ(c["success"], true) << c.dump();
  EXPECT_EQ(c["faceCount"], 10);
  // How the projection model divides the crops is not the point here, so one role is enough. The
  // exact number is checked against the stored library instead.
  EXPECT_GE(c["roleCount"].get<int>(), 1);
  auto db = openRolesDB(project.string());
  ASSERT_TRUE(db.ok());
  std::vector<RoleCluster> roles;
  ASSERT_TRUE(dbLoadRoles(**db, roles).ok());
  EXPECT_EQ(static_cast<int>(roles.size()), c["roleCount"].get<int>());
  auto vecs = dbLoadEmbeddings(**db);
  ASSERT_TRUE(vecs.ok());
  EXPECT_EQ(vecs->size(), 10u);
  std::vector<std::string> stages;
  for (const auto& e : sink->dataOf("role-cluster-progress")) stages.push_back(e["stage"]);
  // Five stages leave room for at least one between "start" and the last three. The check also
  // guards the step back of three from the end below.
  ASSERT_GE(stages.size(), 5u);
  EXPECT_EQ(stages.front(), "start");
  EXPECT_EQ(std::vector<std::string>(stages.end() - 3, stages.end()),
            (std::vector<std::string>{"clustering", "saving", "done"}));

  // The stand-alone face step works on the time names, leaving them as they are.
  sink->clear();
  const json d = json::parse(DetectRoleFaces(app, project.string(), "P1"));
  ASSERT_EQ(d["success"], true) << d.dump();
  EXPECT_EQ(d["faceCount"], 10);
  // The face step must neither rename the frames nor make other crops than the combined run did,
  // so both folders have to match what was there before.
  EXPECT_EQ(filesIn(frames), wantFrames);
  EXPECT_EQ(filesIn(faces), crops);
}

TEST_F(RoleSteps, FramesFoundAfterFFmpegEndsAllReachTheWorkers) {
  // Every frame is first seen by the last look, after ffmpeg has ended, and only one can wait for
  // a worker at a time: none may be dropped on the way.
  roleStepLimits().watchInterval = std::chrono::hours(1);
  // With room for a single waiting frame, the last look finds ten at once and has to wait for the
  // workers to take them one by one.
  roleStepLimits().frameQueue = 1;
  const json r = extractAndDetect("astronaut30.mp4");
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["frameCount"], 10);
  EXPECT_EQ(r["faceCount"], 10);
  EXPECT_EQ(filesIn(faces).size(), 10u);
  EXPECT_EQ(sink->dataOf("role-faces-progress").size(), 11u);
}

TEST_F(RoleSteps, MoreFramesThanExpected) {
  // 92 s: 30 frames expected, 31 written; no faces.
  const json r = extractAndDetect("gray92.mp4");
  ASSERT_EQ(r["success"], true) << r.dump();
  // 92 / 3 is 30.67, which gives an expected 30, yet frames fall on 0, 3, ... 90, and that is 31.
  EXPECT_EQ(r["frameCount"], 31);
  EXPECT_EQ(r["faceCount"], 0);
  EXPECT_TRUE(filesIn(faces).empty());
  // Extraction and detection leave the library alone; it is not even created when no face was
  // found.
  EXPECT_FALSE(fs::exists(project / "roles.db"));
  const auto ev = sink->dataOf("role-faces-progress");
  ASSERT_EQ(ev.size(), 32u);
  int maxCurrent = 0;
  for (std::size_t i = 0; i + 1 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["total"], 30);
    maxCurrent = std::max(maxCurrent, ev[i]["current"].get<int>());
    // While the run goes on the total stays at the expected 30, so frame 31 would come to 103
    // percent; the report is held at 100. Only the closing event carries the true total of 31.
    if (ev[i]["current"] == 31) {
      EXPECT_EQ(ev[i]["progress"], 100);
    }
  }
  EXPECT_EQ(maxCurrent, 31);
  EXPECT_EQ(ev.back()["current"], 31);
  EXPECT_EQ(ev.back()["total"], 31);
  EXPECT_TRUE(fs::exists(frames / "frame_00-01-30.000.jpg"));
}

TEST_F(RoleSteps, KeyframeModeWritesEachKeyframeOnceAtItsTime) {
  const std::string ffprobe = findFFprobe();
  // The expected values fit the film's length divided by its number of keyframes: kf8 has them at
  // 0, 8, 16 and 24, and 30 / 4 is 7.5 rather than the spacing of 8.
  EXPECT_NEAR(probeKeyframeInterval(ffprobe, film("kf2.mp4"), background(), 30), 2.0, 0.01);
  EXPECT_NEAR(probeKeyframeInterval(ffprobe, film("kf8.mp4"), background(), 30), 7.5, 0.01);
  // The largest double is the answer when no interval can be measured, here for a length of zero
  // and for a file that is no film. It is longer than any real spacing, so such a film never looks
  // rich in keyframes.
  constexpr double kOff = std::numeric_limits<double>::max();
  EXPECT_EQ(probeKeyframeInterval(ffprobe, film("kf8.mp4"), background(), 0), kOff);
  ASSERT_TRUE(writeFile(appDir / "junk.mp4", "not a film", 0644).ok());
  EXPECT_EQ(probeKeyframeInterval(ffprobe, (appDir / "junk.mp4").string(), background(), 30), kOff);

  struct Case {
    const char* film;
    std::set<std::string> names;
  };
  // kf2 has a keyframe every 2 seconds, but one only 2 seconds after the last frame is too early
  // for the three-second step, so every second one is kept: 0, 4, 8. In kf8 each keyframe is far
  // enough from the one before. The same film gives ten frames through ExtractRoleFrames in the
  // first test.
  for (const Case& c : std::vector<Case>{
           {"kf2.mp4",
            {"frame_00-00-00.000.jpg", "frame_00-00-04.000.jpg", "frame_00-00-08.000.jpg", "frame_00-00-12.000.jpg",
             "frame_00-00-16.000.jpg", "frame_00-00-20.000.jpg", "frame_00-00-24.000.jpg", "frame_00-00-28.000.jpg"}},
           {"kf8.mp4",
            {"frame_00-00-00.000.jpg", "frame_00-00-08.000.jpg", "frame_00-00-16.000.jpg", "frame_00-00-24.000.jpg"}},
       }) {
    SCOPED_TRACE(c.film);
    sink->clear();
    ::testing::internal::CaptureStdout();
    const json r = extractAndDetect(c.film);
    // The captured output is fetched before the next ASSERT. If that returned early, the capture
    // would stay on and disturb later tests.
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_NE(out.find("[RoleFrames] 关键帧模式启用：只解码关键帧截帧"), std::string::npos) << out;
    // Both films write into the same folder, so the exact match on the second pass also shows that
    // the frames of the first, such as 00-00-04, were cleared.
    EXPECT_EQ(filesIn(frames), c.names);
    EXPECT_EQ(r["frameCount"], static_cast<int>(c.names.size()));
    expectFramesAtTheirNames(c.film);
    // No two frames alike.
    std::vector<std::string> list(c.names.begin(), c.names.end());
    // A keyframe written twice under two names would differ by close to nothing, while
    // neighbouring keyframes of these films must differ by more than 2 out of 255 per channel.
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
      EXPECT_GT(lumaDistance((frames / list[i]).string(), (frames / list[i + 1]).string()), 2.0) << list[i];
    // Progress counts against the frames keyframe mode will write.
    const auto ev = sink->dataOf("role-faces-progress");
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.front()["total"], static_cast<int>(c.names.size()));
  }
}

TEST_F(RoleSteps, CancelWhileFFmpegRunsRemovesBothFolders) {
  for (auto* op : {&ExtractRoleFrames, &ExtractAndDetectRoleFrames}) {
    // The cancel is sent from inside a frame progress report, so it surely lands while the step is
    // at work. The request answers at once with a fixed text; the step's own answer tells how it
    // ended.
    auto cancelling = std::make_shared<CancelOnEvent>("role-frames-progress", [this] {
      EXPECT_EQ(CancelRoleExtraction(app), R"({"success":true,"message":"已请求终止角色库提取"})");
    });
    useSink(cancelling);
    // Counted before the step starts, so that the check further down can tell when the step's own
    // threads are gone.
    const int threadsBefore = testing_support::threadsBeforeWork();
    const auto started = std::chrono::steady_clock::now();
    const json r = json::parse((*op)(app, film("astronaut300.mp4"), project.string(), "P1"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["cancelled"], true);
    EXPECT_EQ(r["error"], "用户取消了任务");
    EXPECT_FALSE(fs::exists(frames));
    EXPECT_FALSE(fs::exists(faces));
    const auto ev = stepEvents(cancelling->recorded);
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back().name, "role-frames-progress");
    // The cancel notice has to be the very last event; a progress report after it would make the
    // page show a running step again.
    EXPECT_EQ(ev.back().data, (json{{"code", "P1"}, {"progress", 0}, {"cancelled", true}}));
    EXPECT_EQ(runningJobs(app.roles.roleExtract), 0u);
    // Nothing is written afterwards: once the step's ffmpeg and its threads have ended, nothing
    // of it is left to write.
    EXPECT_TRUE(testing_support::workEnded("ffmpeg", threadsBefore))
        << testing_support::threadsRunning() << " threads, " << threadsBefore << " before the step";
    EXPECT_FALSE(fs::exists(frames));
    EXPECT_FALSE(fs::exists(faces));
    // The folders and the number of events are looked at again once the work has ended, which
    // catches a worker that writes or reports late.
    EXPECT_EQ(stepEvents(cancelling->recorded).size(), ev.size());
  }
  // A new run works.
  useSink(sink);
  // The cancel belongs to the run it stopped and must not spill over into the next one.
  const json again = extractAndDetect("astronaut30.mp4");
  EXPECT_EQ(again["success"], true) << again.dump();
  EXPECT_EQ(again["faceCount"], 10);
}

TEST_F(RoleSteps, ASecondRunOfTheProjectTakesTheFirstOver) {
  // The first run samples a long film and is held at its first progress line until the second,
  // on a short film and with the project folder spelled otherwise, has taken it over: the
  // folders must end with the second film's frames and crops alone.
  using Op = std::string (*)(App&, const std::string&, const std::string&, const std::string&);
  struct Case {
    const char* what;
    Op first, second;
    bool secondFindsFaces;
  };
  std::set<std::string> wantFrames;
  for (int k = 0; k < 10; ++k) wantFrames.insert(roleFrameTimeName(3.0 * k));
  // The doubled and trailing slashes make a different string for the same folder. Comparing the
  // raw strings would let both runs write there together.
  const std::string sameProject = appDir.string() + "/projects//p1/";
  JobSlot& slot = app.roles.roleExtract;
  for (const Case& c : std::vector<Case>{
           {"frames, then frames", &ExtractRoleFrames, &ExtractRoleFrames, false},
           {"with faces, then with faces", &ExtractAndDetectRoleFrames, &ExtractAndDetectRoleFrames, true},
           {"frames, then with faces", &ExtractRoleFrames, &ExtractAndDetectRoleFrames, true},
           {"with faces, then frames", &ExtractAndDetectRoleFrames, &ExtractRoleFrames, false},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove_all(frames);
    fs::remove_all(faces);
    std::string secondAnswer;
    std::thread secondRun;
    // The callback holds the first run inside its own progress report, starts the second and waits
    // until the slot marks an entry as taken over. It must not join the second run here, because
    // that one waits for the first to end. The filter lets through only ordinary reports of the
    // first run, as both runs send to this sink.
    auto holding = std::make_shared<CancelOnEvent>(
        "role-frames-progress",
        [&] {
          secondRun = std::thread(
              [&] { secondAnswer = c.second(app, film("astronaut30.mp4"), sameProject, "second"); });
          // The slot's lock guards its running entries while the condition reads them, and
          // wait_for releases it between looks so that the second run can enter.
          std::unique_lock<std::mutex> lk(slot.mu);
          EXPECT_TRUE(slot.changed.wait_for(lk, testing_support::kWorkBound, [&] {
            return std::any_of(slot.running.begin(), slot.running.end(),
                               [](const auto& e) { return e.second.takenOver; });
          }));
        },
        [](const json& e) { return e["code"] == "first" && !e.contains("cancelled") && !e.contains("done"); });
    useSink(holding);
    const json first = json::parse(c.first(app, film("astronaut300.mp4"), project.string(), "first"));
    // If the callback never ran there is no thread, and joining it would throw. The join also has
    // to come before secondAnswer is read.
    ASSERT_TRUE(secondRun.joinable());
    secondRun.join();

    // A run that was taken over answers just like a cancelled one, with no frames and no folder,
    // since the files now there belong to the other run.
    EXPECT_EQ(first["success"], false) << first.dump();
    EXPECT_EQ(first["cancelled"], true);
    EXPECT_EQ(first["error"], "用户取消了任务");
    EXPECT_EQ(first["frameCount"], 0);
    EXPECT_EQ(first["frameDir"], "");

    const json second = json::parse(secondAnswer);
    ASSERT_EQ(second["success"], true) << second.dump();
    // The long film would leave names beyond 00-00-27, so the exact match shows that nothing of
    // the first run remained or was written later.
    EXPECT_EQ(filesIn(frames), wantFrames);
    EXPECT_EQ(second["frameCount"], static_cast<int>(filesIn(frames).size()));
    if (c.secondFindsFaces) {
      EXPECT_EQ(second["faceCount"], static_cast<int>(filesIn(faces).size()));
      EXPECT_EQ(second["faceCount"], 10);
    } else {
      // No crops: the first run's went with its cancel, and the second makes none.
      EXPECT_FALSE(fs::exists(faces));
    }
    EXPECT_EQ(runningJobs(slot), 0u);

    // The first run's last word is its cancel, and it came before anything of the second: by
    // then its ffmpeg and workers had ended.
    const auto ev = stepEvents(holding->recorded);
    // ev.size() means that no event of the second run was seen, and the assertion after the loop
    // refuses that case. Only the first match is kept for the second run, but the last one for the
    // first.
    std::size_t lastOfFirst = 0, firstOfSecond = ev.size();
    for (std::size_t i = 0; i < ev.size(); ++i) {
      if (ev[i].data.value("code", "") == "first") lastOfFirst = i;
      if (ev[i].data.value("code", "") == "second" && firstOfSecond == ev.size()) firstOfSecond = i;
    }
    ASSERT_LT(firstOfSecond, ev.size());
    EXPECT_LT(lastOfFirst, firstOfSecond);
    EXPECT_EQ(ev[lastOfFirst].name, "role-frames-progress");
    EXPECT_EQ(ev[lastOfFirst].data, (json{{"code", "first"}, {"progress", 0}, {"cancelled", true}}));
    EXPECT_EQ(ev.back().data.value("code", ""), "second");
    EXPECT_EQ(ev.back().data["done"], true);
  }
}

// A reloaded page asks for the project's running jobs: a step is there while it runs, with its
// last report of each progress event, and gone with an end event once it has answered.
TEST_F(RoleSteps, AStepIsARunningJobWithItsLastReportsUntilItEnds) {
  struct Case {
    const char* kind;
    const char* event;  // seen while the step runs
    std::function<json()> run;
  };
  for (const Case& c : std::vector<Case>{
           {"frames", "role-frames-progress", [&] { return extract("kf8.mp4"); }},
           {"frames-faces", "role-faces-progress", [&] { return extractAndDetect("kf8.mp4"); }},
       }) {
    SCOPED_TRACE(c.kind);
    json seen;
    // Asked from inside the callback, while the step is still running; after the call has returned
    // the list would be empty.
    auto asking = std::make_shared<CancelOnEvent>(c.event, [&] { seen = app.running.ofProject("P1"); });
    useSink(asking);
    const json r = c.run();
    ASSERT_EQ(r["success"], true) << r.dump();
    ASSERT_EQ(seen.size(), 1u) << seen.dump();
    EXPECT_EQ(seen[0]["kind"], c.kind);
    // The registry must already hold a report when the sink receives it. So what the page would be
    // told here equals the event that set off the question.
    EXPECT_EQ(seen[0]["progress"][c.event], asking->recorded.dataOf(c.event).front());
    // Exactly one end event, carrying the id seen during the run, so the page can match it to the
    // job it was showing.
    EXPECT_EQ(asking->recorded.dataOf("running-job-ended"),
              (std::vector<json>{{{"code", "P1"}, {"kind", c.kind}, {"id", seen[0]["id"]}}}));
    EXPECT_EQ(app.running.ofProject("P1"), json::array());
  }
}

TEST_F(RoleSteps, ACancelWhileTheLastFramesAreExaminedAnswersCancelled) {
  // The first examined frame holds its worker until the frame step's ffmpeg has ended; the cancel
  // then finds the other frames still queued or in the workers' hands.
  auto cancelling = std::make_shared<CancelOnEvent>("role-faces-progress", [this] {
    EXPECT_TRUE(eventually([] { return !childRunning("ffmpeg"); }));
    (void)CancelRoleExtraction(app);
  });
  useSink(cancelling);
  const json r = extractAndDetect("astronaut300.mp4");
  EXPECT_EQ(r["success"], false) << r.dump();
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_EQ(r["error"], "用户取消了任务");
  EXPECT_FALSE(fs::exists(frames));
  EXPECT_FALSE(fs::exists(faces));
  const auto frameEvents = cancelling->recorded.dataOf("role-frames-progress");
  ASSERT_FALSE(frameEvents.empty());
  // The cancel is announced under the frame event even though ffmpeg has ended and only faces are
  // still being examined.
  EXPECT_EQ(frameEvents.back(), (json{{"code", "P1"}, {"progress", 0}, {"cancelled", true}}));
}

TEST_F(RoleSteps, ACancelReachesTheLatestStepOnlyAndAnotherProjectsStepRunsToItsEnd) {
  const fs::path other = appDir / "projects" / "p2";
  fs::create_directories(other);
  std::string first, second;
  std::thread a([&] { first = ExtractAndDetectRoleFrames(app, film("astronaut300.mp4"), project.string(), "RA"); });
  // The second run starts only after the first is in the slot. This fixes which of them is the
  // latest, and so which one the cancel reaches.
  EXPECT_TRUE(eventually([&] { return runningJobs(app.roles.roleExtract) >= 1; }));
  std::thread b([&] { second = ExtractAndDetectRoleFrames(app, film("astronaut300.mp4"), other.string(), "RB"); });
  EXPECT_TRUE(eventually([&] { return runningJobs(app.roles.roleExtract) >= 2; }));
  ASSERT_EQ(runningJobs(app.roles.roleExtract), 2u);
  (void)CancelRoleExtraction(app);
  // Both threads must be done before their answer strings are read.
  b.join();
  a.join();
  const json rb = json::parse(second), ra = json::parse(first);
  EXPECT_EQ(rb["cancelled"], true) << rb.dump();
  EXPECT_FALSE(fs::exists(other / "role_frames"));
  ASSERT_EQ(ra["success"], true) << ra.dump();
  // 300 seconds at one frame every three gives 100, so the first run was neither stopped nor cut
  // short by the cancel meant for the other project.
  EXPECT_EQ(ra["frameCount"], 100);
  EXPECT_EQ(filesIn(frames).size(), 100u);
  EXPECT_GT(ra["faceCount"].get<int>(), 0);
  EXPECT_EQ(static_cast<int>(filesIn(faces).size()), ra["faceCount"].get<int>());
}

TEST_F(RoleSteps, CancelDuringTheKeyframeProbe) {
  // An ffprobe that hangs on the keyframe probe and says so.
  const fs::path marker = appDir / "probing";
  // A script in the program's bin folder is run instead of the system's ffprobe. It hangs only
  // when the arguments mention skip_frame, after creating the marker file, and passes other calls
  // on to the real tool, so the step gets as far as the keyframe probe.
  const fs::path script = appDir / "bin" / "ffprobe";
  ASSERT_TRUE(writeFile(script,
                        "#!/bin/sh\ncase \"$*\" in *skip_frame*) touch '" + marker.string() +
                            "'; sleep 60;; esac\nexec /usr/bin/ffprobe \"$@\"\n",
                        0755)
                  .ok());
  // The extraction blocks this thread, so the cancel has to come from another. It waits for the
  // marker, because a cancel sent sooner could arrive before the step is in the slot.
  std::thread canceller([&] {
    EXPECT_TRUE(eventually([&] { return fs::exists(marker); }));
    CancelRoleExtraction(app);
  });
  const auto started = std::chrono::steady_clock::now();
  const json r = extractAndDetect("kf8.mp4");
  canceller.join();
  // The script sleeps for 60 seconds, so ending within 30 shows that the cancel broke off the
  // probe instead of waiting for it.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(r["cancelled"], true) << r.dump();
  EXPECT_EQ(r["error"], "用户取消了任务");
  EXPECT_FALSE(fs::exists(frames));
  EXPECT_FALSE(fs::exists(faces));
  EXPECT_EQ(stepEvents(*sink).back().data, (json{{"code", "P1"}, {"progress", 0}, {"cancelled", true}}));
}

TEST_F(RoleSteps, ClusterErrorsAndCancel) {
  struct Case {
    const char* what;
    std::function<void()> prepare;
    const char* error;
  };
  // The order matters: the first case needs the crop folder missing, and the second creates it.
  // The second puts in a folder named sub.jpg, which must not count as a crop despite its ending.
  const std::vector<Case> cases{
      {"no crop folder", [] {}, "人脸目录不存在，请先执行人脸检测"},
      {"empty crop folder", [&] { fs::create_directories(faces / "sub.jpg"); }, "人脸目录为空，请先执行人脸检测"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.prepare();
    const json r = json::parse(ClusterRoleFaces(app, project.string(), "P1"));
    EXPECT_EQ(r, (json{{"success", false}, {"error", c.error}, {"faceCount", 0}, {"roleCount", 0}}));
  }
  EXPECT_EQ(json::parse(ClusterRoleFaces(app, (appDir / "x").string(), "P1"))["error"], "非法的项目目录路径");

  // Crops present but no face model: the session's error comes through.
  fs::remove_all(faces);
  fs::create_directories(faces);
  for (int i = 0; i < 40; ++i)
    fs::copy_file(framePath("astronaut_face_224.jpg"), faces / ("frame_" + std::to_string(i) + "_person_1.jpg"));
  useRealLibrary();
  json r = json::parse(ClusterRoleFaces(app, project.string(), "P1"));
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["faceCount"], 40);
  // rfind with position 0 looks only at the start, so this checks the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(r["error"].get<std::string>().rfind("ArcFace 推理失败: ", 0), 0u) << r.dump();
  // Drops the session state of the failed run, so that the next one starts anew with the model put
  // in place below.
  resetOrtSessionForTesting();

  // A cancel while vectors are made leaves the stored roles as they were.
  putModel("random_projection.onnx", "arcface.onnx");
  {
    // Stores one role for the cancelled run to leave untouched. The inner block lets go of this
    // handle before the step uses the library.
    auto db = openRolesDB(project.string());
    ASSERT_TRUE(db.ok());
    RoleCluster old;
    old.ID = 1;
    old.Name = "旧角色";
    old.Faces = std::vector<std::string>{"old.jpg"};
    ASSERT_TRUE(dbSaveRoles(**db, {old}).ok());
  }
  // The first event is the start; the cancel comes with the first vector progress.
  auto atEmbedding = std::make_shared<CancelOnEvent>(
      "role-cluster-progress", [this] { (void)CancelRoleExtraction(app); },
      [](const json& e) { return e.value("stage", "") == "embedding"; });
  useSink(atEmbedding);
  r = json::parse(ClusterRoleFaces(app, project.string(), "P1"));
  // The crops had been counted when the cancel came, so faceCount stays 40, while no role was
  // made.
  EXPECT_EQ(r, (json{{"success", false}, {"cancelled", true}, {"error", "用户取消了任务"}, {"faceCount", 40},
                     {"roleCount", 0}}));
  EXPECT_EQ(stepEvents(atEmbedding->recorded).back().data,
            (json{{"code", "P1"}, {"progress", 0}, {"stage", "cancelled"}, {"cancelled", true}}));
  auto db = openRolesDB(project.string());
  ASSERT_TRUE(db.ok());
  std::vector<RoleCluster> roles;
  ASSERT_TRUE(dbLoadRoles(**db, roles).ok());
  // The new roles replace the old only in the saving stage, which a cancel during the vectors
  // never reaches. The one old role must therefore still be there alone.
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].Name, "旧角色");
}

TEST_F(RoleSteps, DetectNeedsFrames) {
  EXPECT_EQ(json::parse(DetectRoleFaces(app, project.string(), "P1")),
            (json{{"success", false}, {"error", "截帧目录不存在，请先执行截帧"}, {"facesDir", ""}, {"faceCount", 0}}));
  // The folder now exists but holds nothing, which gives a different message from a missing one.
  fs::create_directories(frames);
  EXPECT_EQ(json::parse(DetectRoleFaces(app, project.string(), "P1"))["error"], "截帧目录为空，请先执行截帧");
  EXPECT_EQ(json::parse(DetectRoleFaces(app, "", "P1"))["error"], "非法的项目目录路径");

  // Frames under ffmpeg's names: crops follow those names.
  fs::copy_file(framePath("astronaut_960x540.jpg"), frames / "frame_000002.jpg");
  const json r = json::parse(DetectRoleFaces(app, project.string(), "P1"));
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["faceCount"], 1);
  EXPECT_EQ(filesIn(faces), std::set<std::string>{"frame_000002_person_1.jpg"});
  EXPECT_EQ(filesIn(frames), std::set<std::string>{"frame_000002.jpg"});
  // Not cancellable: a cancel meanwhile changes nothing.
  EXPECT_EQ(CancelRoleExtraction(app), R"({"success":true,"message":"已请求终止角色库提取"})");
}

TEST_F(RoleSteps, ResetDeletesTheLibraryInOrder) {
  EXPECT_EQ(json::parse(ResetProjectWorkflow("")),
            (json{{"success", false}, {"error", "缺少项目目录"}, {"cleared", json::array()}}));
  const fs::path outside = appDir / "outside";
  fs::create_directories(outside / "role_frames");
  EXPECT_EQ(json::parse(ResetProjectWorkflow(outside.string()))["error"], "非法的项目目录路径");
  EXPECT_TRUE(fs::exists(outside / "role_frames"));

  // The library is open and cached when the reset comes.
  fs::create_directories(frames);
  // Saving a vector creates roles.db and leaves it open, so the reset has to deal with a library
  // in use.
  ASSERT_TRUE(SaveFaceEmbeddings(project.string(), {FaceEmbedding{"a.jpg", std::vector<float>(512, 0.1f)}}).ok());
  ASSERT_TRUE(writeFile(project / "other.txt", "kept", 0644).ok());
  ::testing::internal::CaptureStdout();
  const json r = json::parse(ResetProjectWorkflow(project.string()));
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Only what was there is listed: role_faces does not exist in this project and is left out. The
  // order is the order of deletion.
  EXPECT_EQ(r, (json{{"success", true}, {"error", ""}, {"cleared", {"role_frames", "roles.db"}}}));
  EXPECT_NE(out.find("[Workflow] 已清空项目工作流本地数据: [role_frames roles.db] (dir=" + project.string() + ")"),
            std::string::npos)
      << out;
  // The exact match shows that unrelated files survive and that no file beside the library was
  // left behind.
  EXPECT_EQ(filesIn(project), std::set<std::string>{"other.txt"});
  // A later read finds no library and creates none.
  auto loaded = LoadFaceEmbeddings(project.string());
  // The read must go to the disk again; a handle kept from before the reset would still answer
  // with the deleted vectors.
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().message(), "向量库为空，请先完成人物聚簇");
  EXPECT_FALSE(fs::exists(project / "roles.db"));

  for (const char* e : {"role_frames", "role_faces", "roles.json", "cast_bindings.json"}) {
    // A name without a dot is made as a folder, the others as files, so the reset meets both
    // kinds.
    if (std::string(e).find('.') == std::string::npos) {
      fs::create_directories(project / e);
    } else {
      ASSERT_TRUE(writeFile(project / e, "[]", 0644).ok());
    }
  }
  // The doubled slash checks that another spelling of a project path is accepted, and the list
  // shows the fixed order of the entries.
  EXPECT_EQ(json::parse(ResetProjectWorkflow(appDir.string() + "/projects//p1"))["cleared"],
            (json{"role_frames", "role_faces", "roles.json", "cast_bindings.json"}));
}

TEST_F(RoleSteps, PageOperationsOfTheVectorStoreStayInsideProjects) {
  OperationRegistry reg;
  registerRolesOperations(reg, app);
  // An empty path, the working folder and a folder elsewhere: each must be refused before a
  // library is opened, as opening one could create a file there.
  for (const char* dir : {"", ".", "/tmp"}) {
    SCOPED_TRACE(dir);
    auto loaded = reg.call("LoadFaceEmbeddings", json::array({dir}));
    EXPECT_EQ(loaded.error, "非法的项目目录路径");
    auto saved = reg.call("SaveFaceEmbeddings", json::array({dir, json::array()}));
    EXPECT_FALSE(saved.ok);
  }
  EXPECT_FALSE(fs::exists(appDir / "roles.db"));  // the working folder
  // Inside a project the path is accepted, and the read then reports an empty store without
  // creating one.
  auto loaded = reg.call("LoadFaceEmbeddings", json::array({project.string()}));
  EXPECT_FALSE(loaded.ok);
  EXPECT_EQ(loaded.error, "向量库为空，请先完成人物聚簇");
  EXPECT_FALSE(fs::exists(project / "roles.db"));
  auto cancel = reg.call("CancelRoleExtraction", json::array());
  ASSERT_TRUE(cancel.ok);
}

TEST_F(RoleSteps, ARunThatDidNotFinishIsNotDone) {
  using Op = std::string (*)(App&, const std::string&, const std::string&, const std::string&);
  // An executable of this name in the program's bin folder is run instead of the system's ffmpeg,
  // which lets the test slow the tool down or make it fail.
  const fs::path ffmpeg = bin() / "ffmpeg";
  auto status = [&] { return json::parse(CheckRoleFramesStatus(project.string())); };
  for (Op op : {&ExtractRoleFrames, &ExtractAndDetectRoleFrames}) {
    const bool withFaces = op == &ExtractAndDetectRoleFrames;
    SCOPED_TRACE(withFaces ? "frames and faces" : "frames");

    // Both operations use the same project, so what the finished run of the first left must go;
    // otherwise the wait for a first frame would end at once.
    fs::remove_all(frames);
    fs::remove_all(faces);
    // Killed while ffmpeg writes: held to the film's own pace, it is surely still at it.
    ASSERT_TRUE(writeFile(ffmpeg, "#!/bin/sh\nexec /usr/bin/ffmpeg -re \"$@\"\n", 0755).ok());
    // The step runs in a child process so that it can be killed outright, with no chance to clean
    // up. The child leaves through _exit, which skips the exit handlers it inherited from the test
    // program.
    const pid_t program = ::fork();
    if (program == 0) {
      (void)op(app, film("astronaut300.mp4"), project.string(), "P1");
      ::_exit(0);
    }
    ASSERT_GT(program, 0);
    ASSERT_TRUE(eventually([&] {
      auto listed = listJpgFiles(frames.string());
      return listed && !listed->empty();
    }));
    // Looked up before the kill, because once its parent dies an orphaned process gets another
    // parent and could not be found this way. The script uses exec, so ffmpeg takes the shell's
    // place and is a direct child.
    const auto tools = ffmpegsOf(program);
    ::kill(program, SIGKILL);
    // Waiting also collects the ended child, so it does not linger as a zombie.
    ASSERT_EQ(::waitpid(program, nullptr, 0), program);
    ASSERT_EQ(tools.size(), 1u);
    // The tool ends with the program, so nothing writes into the folder any more.
    EXPECT_TRUE(processGone(tools[0]));
    const auto left = listJpgFiles(frames.string());
    ASSERT_TRUE(left && !left->empty());
    // Frames lie in the folder, yet the status counts none of them: files alone do not make a step
    // done, only a run that reached its end does.
    EXPECT_EQ(status(), (json{{"framesDone", false}, {"facesDone", false}, {"rolesDone", false}, {"frameCount", 0},
                              {"faceCount", 0}}));

    // Failed once ffmpeg had written every frame.
    ASSERT_TRUE(writeFile(ffmpeg, "#!/bin/sh\n/usr/bin/ffmpeg \"$@\"\nexit 1\n", 0755).ok());
    // Without exec the script outlives ffmpeg and turns its success into exit status 1. So all ten
    // frames are written and the step still fails.
    const json failed = json::parse(op(app, film("astronaut30.mp4"), project.string(), "P1"));
    EXPECT_EQ(failed["error"].get<std::string>().rfind("FFmpeg 执行失败: ", 0), 0u) << failed.dump();
    EXPECT_EQ(listJpgFiles(frames.string())->size(), 10u);
    // Even a full set of frames does not count as done after a failed run, and unlike after a
    // cancel the files stay.
    EXPECT_EQ(status()["framesDone"], false);
    EXPECT_EQ(status()["facesDone"], false);

    // A run that completes is done.
    fs::remove(ffmpeg);
    // With the script removed the usual ffmpeg is found again, and this run also has to replace
    // what the failed one left behind.
    const json done = json::parse(op(app, film("astronaut30.mp4"), project.string(), "P1"));
    ASSERT_EQ(done["success"], true) << done.dump();
    const json st = status();
    EXPECT_EQ(st["framesDone"], true);
    EXPECT_EQ(st["frameCount"], 10);
    if (withFaces) {
      EXPECT_EQ(st["facesDone"], true);
      EXPECT_EQ(st["faceCount"], 10);
    }
  }
}
