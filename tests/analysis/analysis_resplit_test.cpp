// The re-split of a rejected piece inside a chunked run (the detector stand-in, real ffmpeg) and
// the chunk export job.
#include "analysis/chunk_export.h"
#include "analysis/control.h"
#include "analysis/resume_point.h"
#include "analysis/segment_guard.h"
#include "core/files.h"
#include "core/thread_start.h"
#include "shell/projects.h"
#include "tests/analysis/analysis_support.h"

namespace q::testing {
namespace {

using fake::Reply;

// The context comes in its own event ahead of the error, so the run already holds 他说 when the
// rejection arrives. The first test finds that text again in chunk_done.
Reply rejection() {
  return Reply::sse({"event: violation_context\ndata: {\"context\":\"他说\",\"error\":\"x\"}\n\n",
                     "event: error\ndata: {\"error\":\"内容违规\"}\n\n"});
}

// The scene expected where a scene has no analysis of its own. Scenes are compared whole, so the
// violation key has to be absent, not 0 or false, on a scene that was not rejected.
json placeholder(const std::string& s, const std::string& e, bool violation = false) {
  json p = {{"start_time", s}, {"end_time", e}, {"subtitles", json::array()}, {"storyboard", json::array()},
            {"scenedetect", true}};
  if (violation) p["violation"] = 1;
  return p;
}

// Runs a whole film through the chunked analysis but looks only at piece 0, the one whose answers
// the tests script. The other pieces get the back end's default answers.
class ResplitTest : public AnalysisTest {
 protected:
  // Returns once the run has ended, so the events, requests and files read afterwards no longer
  // change. A failed ASSERT leaves this helper only; the calling test still goes on.
  void run(const std::string& code) {
    codes.push_back(code);
    auto r = json::parse(StartChunkedAnalysis(app, film("film1800.mp4"), code, "tok", fb.url()));
    ASSERT_EQ(r["success"], true) << r.dump();
    ASSERT_TRUE(waitForEnd(code));
  }
  // Events without a segmentIndex count as -1 and are passed over. No match gives a null json,
  // which the pause test uses to show that piece 0 was not committed.
  json firstPiece(const std::string& status) {
    for (const auto& e : withStatus(status))
      if (e.value("segmentIndex", -1) == 0) return e;
    return nullptr;
  }
  json savedScenes(const std::string& code) {
    for (const auto& s : svc().saves(code))
      if (s["segment_index"] == 0) return s["result"]["scenes"];
    return nullptr;
  }
  // An analysis asks for an upload token first, and a scene is sent under its piece's index. The
  // count is therefore the whole piece plus each scene that got as far as the upload.
  int analysesOfPiece0() {
    int n = 0;
    for (const auto& l : fb.requestsTo("/desktop/video/oss-upload-token")) n += l.bodyJson()["segment_index"] == 0;
    return n;
  }
  void expectNoTemporaryFile(const std::string& code) {
    for (const auto& f : chunkFiles(code)) EXPECT_FALSE(isTemporary(f)) << f;
  }
  // Taken without any time shift, which fits the scene it is compared with because that one starts
  // at 00:00:00.000.
  json analysed() {
    return json::parse(fake::AnalysisService::defaultAnalysis())["scenes"][0];
  }
};

// The detector gives three scenes: 0 to 4.171 s, 4.171 to 10 s, and an empty one at 10 s. The
// scripted answers are used up in order, first by the whole piece, then by scene 1 and scene 2.
TEST_F(ResplitTest, ScenesPassAreRejectedOrHaveNoLength) {
  installScenedetect("stdout");
  svc().scriptAnalyze("r1", 0, rejection());  // the whole piece
  svc().scriptAnalyze("r1", 0, Reply::sse({"event: done\ndata: " +
                                           json{{"analysis", fake::AnalysisService::defaultAnalysis()}}.dump() + "\n\n"}));
  svc().scriptAnalyze("r1", 0, rejection());  // scene 2; the third has no length
  run("r1");
  // One for the whole piece and two for its scenes. The scene without length asks for no token.
  EXPECT_EQ(analysesOfPiece0(), 3);
  auto done = firstPiece("chunk_done");
  ASSERT_TRUE(done.is_object());
  EXPECT_EQ(done["violation"], true);
  EXPECT_EQ(done["violation_context"], "他说");
  const json violating = placeholder("00:00:04.171", "00:00:10.000", true);
  // The event lists the analysed and the rejected scene. The plain placeholder of the third scene
  // appears only in the saved result below.
  EXPECT_EQ(done["scenes"], (json{analysed(), violating}));
  EXPECT_EQ(savedScenes("r1"), (json{analysed(), violating, placeholder("00:00:10.000", "00:00:10.000")}));
  // Three scenes are found but only two are counted, because a scene without length is neither a
  // success nor a failure.
  EXPECT_EQ(firstPiece("scenedetect_done")["message"],
            "scenedetect 分 3 个场景，按场景重新识别完成（成功 1 个，违规/失败 1 个，段落仍标记为违规）");
  auto slicing = withStatus("scene_slicing");
  ASSERT_EQ(slicing.size(), 2u);
  EXPECT_EQ(slicing[1]["message"], "第 1 段违规场景 2/3 切片 00:00:04.171 → 00:00:10.000 ...");
  // The scene analyses speak with their prefix; the re-split records nothing itself.
  bool prefixed = false;
  for (const auto& e : sink->dataOf("mosaic-analysis-progress"))
    prefixed = prefixed || e["message"] == "场景2/3: 视频仍被判定为违规内容";
  EXPECT_TRUE(prefixed);
  // Two rejections were answered, that of the piece and that of scene 2, yet one record is stored.
  EXPECT_EQ(svc().violations("r1").size(), 1u);
  // The detector saw the 480-row silent copy.
  std::ifstream args(appDir / "bin" / "scenedetect.args");
  std::string first, clip;
  std::getline(args, first);
  std::getline(args, clip);
  EXPECT_EQ(std::filesystem::path(clip).filename(), "chunk_000_sd_1.mp4");
  expectNoTemporaryFile("r1");
}

// A scene that cannot be cut does not stop the re-split: scene 1 is left without an analysis and
// scene 2 is still cut, sent and rejected.
TEST_F(ResplitTest, SceneCutFailsOnAFolderOfItsName) {
  installScenedetect("stdout");
  // Has to exist before the run, so that the cut of the scene with index 0 finds its file name
  // taken.
  std::filesystem::create_directories(appDir / "projects" / "r2" / "chunk" / "chunk_000_sd_scene_0_src.mp4");
  svc().scriptAnalyze("r2", 0, rejection());
  svc().scriptAnalyze("r2", 0, rejection());  // scene 2
  run("r2");
  EXPECT_EQ(analysesOfPiece0(), 2);
  // The scene that could not be cut gets a placeholder without the violation mark; the rejected
  // one carries it.
  EXPECT_EQ(savedScenes("r2"),
            (json{placeholder("00:00:00.000", "00:00:04.171"), placeholder("00:00:04.171", "00:00:10.000", true),
                  placeholder("00:00:10.000", "00:00:10.000")}));
  EXPECT_EQ(firstPiece("chunk_done")["scenes"], (json{placeholder("00:00:04.171", "00:00:10.000", true)}));
  // The failed cut is in neither number: of three scenes only the rejected one is counted.
  EXPECT_NE(firstPiece("scenedetect_done")["message"].get<std::string>().find("成功 0 个，违规/失败 1 个"),
            std::string::npos);
  expectNoTemporaryFile("r2");
}

// When the detector exits with an error, the piece is still committed, with one placeholder over
// its full 600 s, and no scene is sent.
TEST_F(ResplitTest, DetectorFailing) {
  installScenedetect("fail");
  svc().scriptAnalyze("r3", 0, rejection());
  run("r3");
  const std::string m = firstPiece("scenedetect_failed")["message"];
  // The start of the message is fixed up to the opening of stderr. The program's own output
  // follows, so it is only searched for a phrase.
  EXPECT_EQ(m.rfind("scenedetect 失败: scenedetect 执行失败: exit status 1 (stderr: ", 0), 0u) << m;
  EXPECT_NE(m.find("failed to decode video"), std::string::npos) << m;
  EXPECT_EQ(firstPiece("chunk_done")["scenes"], (json{placeholder("00:00:00.000", "00:10:00.000")}));
  EXPECT_EQ(analysesOfPiece0(), 1);
  expectNoTemporaryFile("r3");
}

TEST_F(ResplitTest, PauseDuringASceneEndsThePieceAfterIt) {
  installScenedetect("stdout");
  svc().scriptAnalyze("r4", 0, rejection());
  // Atomic because pieces are analysed in parallel and the callback can run on several threads. It
  // rises for piece 0 only: 1 is the whole piece and 2 is scene 1, where the pause is asked for.
  std::atomic<int> seen{0};
  svc().onAnalyze([&](const std::string&, int seg) {
    if (seg == 0 && ++seen == 2) (void)PauseChunkedAnalysis(app, "r4");  // during scene 1
  });
  run("r4");
  EXPECT_EQ(analysesOfPiece0(), 2);
  EXPECT_TRUE(endEvent("r4").contains("paused")) << endEvent("r4").dump();
  EXPECT_TRUE(firstPiece("chunk_done").is_null());
  bool finished = false;  // scene 1's analysis ran to its end
  for (const auto& e : sink->dataOf("mosaic-analysis-progress"))
    finished = finished || (e["stage"] == "done" && e["message"] == "场景1/3: LLM 识别完成");
  EXPECT_TRUE(finished);
  // Scene 1 was cut before the pause, and no cut of scene 2 was begun after it.
  EXPECT_TRUE(withStatus("scene_slicing").size() == 1u);
  expectNoTemporaryFile("r4");
}

// ---------------------------------------------------------------- chunk export

class ChunkExportTest : public AnalysisTest {
 protected:
  // Makes the chunk folder as well, so that a test can put old files there before the export
  // starts.
  void seed(const std::string& code, const json& segments) {
    svc().seedProject(code, {{"segments", segments}});
    std::filesystem::create_directories(projectDirOf(code) / "chunk");
  }
  // A failed export also ends with done, next to its error, so the two keys cover success, failure
  // and cancel.
  bool waitForExportEnd() {
    return sink->waitFor(
        "chunk-export-progress", [](const json& e) { return e.contains("done") || e.contains("cancelled"); }, 60s);
  }
  std::vector<json> exportEvents() const { return sink->dataOf("chunk-export-progress"); }
  // A file that cannot be read gives a nine-character text, so the checks for more than 1000 bytes
  // fail on a missing clip too.
  std::string chunk(const std::string& code, const std::string& name) const {
    auto r = readFile(projectDirOf(code) / "chunk" / name);
    return r.ok() ? *r : "<missing>";
  }
};

// ffmpeg refuses the second segment's start time, 01:30:250, so the export fails after the first
// file is in place.
TEST_F(ChunkExportTest, RefusedStartKeepsTheOldClipAndTheFirstFile) {
  seed("e1", json::array({{{"index", 0}, {"start_time", "00:00:00.000"}, {"end_time", "00:00:02.000"}},
                          {{"index", 1}, {"start_time", "01:30:250"}, {"end_time", "00:00:04.000"}}}));
  ASSERT_TRUE(writeFile(projectDirOf("e1") / "chunk" / "chunk_001.mp4", "old clip", 0644).ok());
  ASSERT_TRUE(writeFile(projectDirOf("e1") / "chunk" / "chunk_000.annotated", "1", 0644).ok());
  // A resume point left behind by the back end, which lists both segments as analysed.
  ASSERT_TRUE(writeFile(projectDirOf("e1") / "chunk" / kResumePointFile, R"({"currentIndex":0})", 0644).ok());
  // The start only reports how many segments it took on. The bad time shows up later, in the last
  // event.
  EXPECT_EQ(json::parse(ExportVideoChunks(app, film("clip30.mp4"), "e1", "tok", fb.url())),
            (json{{"success", true}, {"error", ""}, {"total", 2}}));
  ASSERT_TRUE(waitForExportEnd());
  auto ev = exportEvents();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0], (json{{"code", "e1"}, {"progress", 0}, {"current", 0}, {"total", 2}}));
  EXPECT_EQ(ev[1], (json{{"code", "e1"}, {"progress", 50}, {"current", 1}, {"total", 2}, {"file", "chunk_000.mp4"}}));
  const std::string err = ev[2]["error"];
  // The message counts segments from 0, so 1 is the second one.
  EXPECT_EQ(err.rfind("导出分段 1 失败: exit status 1\n", 0), 0u) << err;
  EXPECT_NE(err.find("Invalid duration"), std::string::npos) << err;
  EXPECT_EQ(ev[2]["done"], true);
  EXPECT_EQ(chunk("e1", "chunk_001.mp4"), "old clip");
  EXPECT_GT(chunk("e1", "chunk_000.mp4").size(), 1000u);
  EXPECT_EQ(chunk("e1", "chunk_000.annotated"), "0");  // the new clip has no face boxes
  for (const auto& f : chunkFiles("e1")) EXPECT_FALSE(isTemporary(f)) << f;
  // The point now names the listed segments, so a start's sweep keeps their pieces.
  EXPECT_EQ(json::parse(chunk("e1", kResumePointFile)), (json{{"currentIndex", 2}}));
  // The sweep removes pieces from the stored index on. Index 2 spares pieces 0 and 1, whereas the
  // 0 written above would have cost both clips.
  removeLeftPieceFiles(projectDirOf("e1").string());
  EXPECT_EQ(chunk("e1", "chunk_001.mp4"), "old clip");
  EXPECT_GT(chunk("e1", "chunk_000.mp4").size(), 1000u);
}

TEST_F(ChunkExportTest, CancelInTheSecondSegment) {
  json segs = json::array();
  // Three segments of 2 s each; i = 2 gives 00:00:04.000 to 00:00:06.000. The single digit after
  // the 0 is enough while 2 * i + 2 stays below 10.
  for (int i = 0; i < 3; ++i)
    segs.push_back({{"index", i}, {"start_time", "00:00:0" + std::to_string(2 * i) + ".000"},
                    {"end_time", "00:00:0" + std::to_string(2 * i + 2) + ".000"}});
  seed("e2", segs);
  // Taken before the export starts. Otherwise the second segment could be finished before the test
  // has seen its temporary file.
  std::optional<SegmentGuard> hold = SegmentGuard::acquire(nullptr, "e2", 1);  // the second segment's rename waits
  ASSERT_TRUE(json::parse(ExportVideoChunks(app, film("clip30.mp4"), "e2", "tok", fb.url()))["success"]);
  // Once the second segment's cut has begun (its temporary is there), the export has looked for a
  // cancel for the last time before the third: the cancel lands inside the second, whatever the load.
  auto cutting = [&] {
    for (const auto& f : chunkFiles("e2"))
      if (f.rfind("chunk_001.", 0) == 0 && isTemporary(f)) return true;
    return false;
  };
  // Looks every 10 ms and gives up after 60 s, so an export that never gets there fails the
  // assertion below instead of hanging.
  for (auto until = std::chrono::steady_clock::now() + 60s; !cutting() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(cutting());
  EXPECT_EQ(CancelExportChunks(app), R"({"success":true,"message":"已取消视频分段导出"})");
  // Released only after the cancel was given; the other way round the third segment might already
  // have begun.
  hold.reset();
  ASSERT_TRUE(waitForExportEnd());
  auto ev = exportEvents();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[2]["file"], "chunk_001.mp4");
  // Two of three segments, 200 / 3, rounded down.
  EXPECT_EQ(ev[2]["progress"], 66);
  EXPECT_EQ(ev[3], (json{{"code", "e2"}, {"cancelled", true}, {"progress", 100}}));
  EXPECT_EQ(chunk("e2", "chunk_002.mp4"), "<missing>");
  EXPECT_GT(chunk("e2", "chunk_001.mp4").size(), 1000u);
}

TEST_F(ChunkExportTest, StartErrors) {
  EXPECT_EQ(json::parse(ExportVideoChunks(app, film("clip30.mp4"), "none", "tok", fb.url()))["error"], "获取段落数据失败");
  seed("e3", json::array());
  EXPECT_EQ(json::parse(ExportVideoChunks(app, film("clip30.mp4"), "e3", "tok", fb.url()))["error"],
            "没有分段数据，请先执行分段分析");
  EXPECT_EQ(json::parse(ExportVideoChunks(app, film("clip30.mp4"), "../x", "tok", fb.url()))["error"], "无效的项目编码");
  // No thread for the export: the start says so and nothing of it runs.
  seed("e4", json::array({{{"index", 0}, {"start_time", "00:00:00.000"}, {"end_time", "00:00:02.000"}}}));
  {
    // Threads are refused until the end of this block.
    RefusedThreadStarts refuse("chunk export");
    EXPECT_EQ(json::parse(ExportVideoChunks(app, film("clip30.mp4"), "e4", "tok", fb.url())),
              (json{{"success", false},
                    {"error", "启动导出任务失败: " +
                                  std::make_error_code(std::errc::resource_unavailable_try_again).message()}}));
  }
  EXPECT_TRUE(exportEvents().empty());
  const auto t0 = std::chrono::steady_clock::now();
  // With no export running the cancel still reports success, but only after waiting at least half
  // a second.
  EXPECT_EQ(CancelExportChunks(app), R"({"success":true,"message":"已取消视频分段导出"})");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);
}

}  // namespace
}  // namespace q::testing
