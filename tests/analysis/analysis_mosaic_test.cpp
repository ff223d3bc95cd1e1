// The mosaic re-analysis with real ffmpeg: the graph's picture, the scene operation's progress,
// grouping and merge, scenes it skips or refuses, face annotation, and the segment guard.
#include <future>

#include "analysis/mosaic.h"
#include "analysis/mosaic_ops.h"
#include "analysis/segment.h"
#include "core/files.h"
#include "core/numbers.h"
#include "core/process.h"
#include "shell/projects.h"
#include "tests/analysis/analysis_support.h"

namespace q::testing {
namespace {

using fake::Reply;

// The frame size that rgbFrames cuts its raw bytes by: clip30.mp4 must have this size, or the
// slices stop lining up with the frames and the pixel offsets below mean nothing.
constexpr int kW = 320, kH = 240;

// The frames of `film` (or of the two-box `graph` run over it) as luma bytes, 2 frames a second.
std::vector<std::string> rgbFrames(const std::string& film, const std::string& graph, double seconds) {
  ProcessOptions o;
  // -t stands before -i, so it limits how much of the film is read, for the plain run and the
  // graph run alike.
  o.argv = {"ffmpeg", "-v", "error", "-t", formatFixed(seconds, 3), "-i", film};
  // The graph must end in [base2], which holds for exactly two boxes. The frame rate is lowered
  // after the overlays, so the boxes' time windows are judged on the film's own frames.
  if (!graph.empty()) o.argv.insert(o.argv.end(), {"-filter_complex", graph + ";[base2]fps=2[out]", "-map", "[out]"});
  else o.argv.insert(o.argv.end(), {"-vf", "fps=2"});
  // Gray raw video is one byte a pixel with no header, so pixel (x, y) of a frame sits at y * kW +
  // x.
  o.argv.insert(o.argv.end(), {"-pix_fmt", "gray", "-f", "rawvideo", "-"});
  auto r = runProcess(o);
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::string> out;
  const std::size_t size = kW * kH;
  // Bytes short of a whole frame at the end are dropped. Three seconds at 2 frames a second should
  // give six slices of 76800 bytes.
  for (std::size_t at = 0; at + size <= r.out.size(); at += size) out.push_back(r.out.substr(at, size));
  return out;
}

// Runs the same clip with and without the graph and compares them pixel by pixel: box 1 must be
// blocky inside its window and unchanged before and after it, box 2 must change in every frame,
// and the rest must stay identical.
TEST(MosaicPicture, BlocksInsideTheBoxWithinItsWindowOnly) {
  // Box 1 (100 x 60 at 20,40) from 1 s to 2 s: 5 x 3 blocks of 20 x 20; box 2 (30 x 30) all along.
  const std::vector<PixelBox> boxes = {{20, 40, 100, 60, 1, 2}, {200, 100, 30, 30, 0, 4}};
  const std::string graph = mosaicFilterGraph(boxes);
  const std::string base = "[base2]";
  // Checked before ffmpeg runs, because rgbFrames attaches its own fps step to this label.
  ASSERT_EQ(graph.substr(graph.size() - base.size()), base);
  const std::string clip = film("clip30.mp4");
  auto plain = rgbFrames(clip, "", 3);
  auto mosaic = rgbFrames(clip, graph, 3);
  ASSERT_EQ(plain.size(), 6u);
  ASSERT_EQ(mosaic.size(), plain.size());
  auto inside = [](const PixelBox& b, int x, int y) {
    return x >= b.left && x < b.left + b.width && y >= b.top && y < b.top + b.height;
  };
  for (std::size_t f = 0; f < plain.size(); ++f) {
    // Frames fall at 0, 0.5, 1, 1.5, 2 and 2.5 s. Only frame 3 (1.5 s) is strictly inside box 1's
    // window. Halves are exact in a double, so comparing with == below is sound.
    const double t = static_cast<double>(f) / 2;
    const bool first = t > 1 && t < 2;
    const bool edge = t == 1 || t == 2;  // a frame on the window's edge may fall either way
    long changedOutside = 0, changedInBox2 = 0;
    bool blocky = true;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * kW + x;
        const bool same = plain[f][at] == mosaic[f][at];
        if (first && inside(boxes[0], x, y)) {
          // Each pixel equals the top-left pixel of its 20 x 20 block.
          const int bx = 20 + (x - 20) / 20 * 20, by = 40 + (y - 40) / 20 * 20;
          // Integer division snaps a pixel down to its block's corner: x = 57 gives 20 + 37 / 20 *
          // 20 = 40. The blocks are counted from the box's own corner, not from the frame's.
          const std::size_t corner = static_cast<std::size_t>(by) * kW + bx;
          blocky = blocky && mosaic[f][at] == mosaic[f][corner];
        } else if (edge && inside(boxes[0], x, y)) {
          continue;
        } else if (inside(boxes[1], x, y)) {
          changedInBox2 += !same;
        } else {
          // Pixels of box 1 land here too when the frame lies before or after its window, so a
          // mosaic that leaks out of its time counts as a change outside.
          changedOutside += !same;
        }
      }
    EXPECT_EQ(changedOutside, 0) << "frame " << f;
    EXPECT_TRUE(blocky) << "frame " << f;
    // Box 2 has 900 pixels. Some may keep their value by chance when averaged, so the test asks
    // for more than 100 changed ones rather than all.
    EXPECT_GT(changedInBox2, 100) << "frame " << f;
  }
  // Inside box 1 outside its window the picture is untouched.
  EXPECT_EQ(plain[0].substr(40 * kW + 20, 100), mosaic[0].substr(40 * kW + 20, 100));
  EXPECT_NE(plain[2].substr(40 * kW + 20, 100), mosaic[2].substr(40 * kW + 20, 100));
}

class MosaicOpsTest : public AnalysisTest {
 protected:
  // Stores a project whose only segment is index 0, from 0 to 4 s of the clip. The scenes are
  // passed in apart and may lie beyond that segment's end, as those at 5, 10 and 20 s do.
  void seed(const std::string& code, const json& scenes) {
    svc().seedProject(code,
                      {{"video_path", film("clip30.mp4")},
                       {"scenes", scenes},
                       {"segments", json::array({{{"index", 0}, {"start_time", "00:00:00.000"},
                                                  {"end_time", "00:00:04.000"}}})}});
  }
  // An empty plot marks a scene still to be analysed; one with a plot is skipped by the scene
  // operation.
  static json scene(int local, const std::string& s, const std::string& e, const std::string& plot = "") {
    return {{"segmentIndex", 0}, {"localSceneIndex", local}, {"start_time", s}, {"end_time", e}, {"plot", plot}};
  }
  json scenesOp(const std::string& code, const std::string& regions) {
    return json::parse(ApplyMosaicAndAnalyzeScenes(app, code, 0, "tok", fb.url(), regions));
  }
  // The events of one stage in the order they were sent. The sink is not cleared here, so a test
  // that runs the operation twice sees both runs.
  std::vector<json> stage(const std::string& name) const {
    std::vector<json> out;
    for (const auto& e : sink->dataOf("mosaic-analysis-progress"))
      if (e["stage"] == name) out.push_back(e);
    return out;
  }
};

TEST_F(MosaicOpsTest, ThreeScenesWithTheirOwnBoxes) {
  // The scenes are stored out of order on purpose, to show that they are worked through by local
  // index. Scene 3 already has a plot, and the last entry belongs to segment 1, so its unreadable
  // time must not matter.
  seed("o1", json::array({scene(3, "00:00:20.000", "00:00:22.000", "已有剧情"), scene(2, "00:00:10.000", "00:00:12.000"),
                          scene(0, "00:00:00.000", "00:00:02.000"), scene(1, "00:00:05.000", "00:00:07.000"),
                          {{"segmentIndex", 1}, {"localSceneIndex", 0}, {"start_time", "x"}}}));
  // Two boxes name scene 1 and one names no scene. The messages checked below show the unnamed one
  // used for the first scene only, while scene 2 gets none.
  auto r = scenesOp("o1", R"([{"x":0.1,"y":0.1,"w":0.3,"h":0.3,"start_sec":0,"end_sec":1,"scene_local_index":1},
                             {"x":0.5,"y":0.5,"w":0.2,"h":0.2,"start_sec":0,"end_sec":2,"scene_local_index":1},
                             {"x":0.2,"y":0.2,"w":0.2,"h":0.2,"start_sec":0,"end_sec":2}])");
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["skipped_scenes"], json::array({3}));
  EXPECT_EQ(r["violating_scenes"], json::array());
  auto data = json::parse(r["data"].get<std::string>());
  EXPECT_EQ(data["summary"], "fake analysis");
  ASSERT_EQ(data["scenes"].size(), 3u);
  // The back end answers in times of the uploaded clip, here 1 s in, and the merge adds each
  // scene's own start: 0 + 1, 5 + 1 and 10 + 1 s.
  EXPECT_EQ(data["scenes"][0]["start_time"], "00:00:01.000");  // scene 0 starts at 0
  EXPECT_EQ(data["scenes"][1]["start_time"], "00:00:06.000");
  EXPECT_EQ(data["scenes"][2]["start_time"], "00:00:11.000");

  std::vector<int> slice, analyzing;
  for (const auto& e : stage("slice")) slice.push_back(e["progress"]);
  for (const auto& e : stage("analyzing")) analyzing.push_back(e["progress"]);
  // Three scenes get a span of 33 each, from bases 0, 33 and 66. Slicing reports 8 above the base
  // (8, 41, 74) and analysing 19 above it (19, 52, 85).
  EXPECT_EQ(slice, (std::vector<int>{8, 41, 74}));
  EXPECT_EQ(analyzing, (std::vector<int>{19, 52, 85}));
  EXPECT_EQ(stage("analyzing")[1], (json{{"segmentIndex", 0}, {"stage", "analyzing"}, {"progress", 52},
                                         {"message", "场景2/3: AI识别中"}, {"sceneDurationSec", 2.0},
                                         {"progressBase", 33}, {"progressSpan", 33}}));
  auto mosaics = stage("mosaic");
  ASSERT_EQ(mosaics.size(), 2u);  // scene 0 has the box without a scene, scene 1 two
  EXPECT_EQ(mosaics[0]["message"], "场景1/3: 正在对 1 个区域打方格马赛克...");
  EXPECT_EQ(mosaics[1]["message"], "场景2/3: 正在对 2 个区域打方格马赛克...");
  EXPECT_EQ(stage("mosaic_skipped")[0]["message"], "场景3/3: 未指定马赛克区域，跳过打码步骤，直接使用原视频片段识别...");
  // Annotation fails here (no roles): every clip goes up without face boxes.
  auto analyses = fb.requestsTo("/desktop/video/analyze");
  ASSERT_EQ(analyses.size(), 3u);
  for (const auto& l : analyses) EXPECT_EQ(l.bodyJson()["face_annotated"], false);
  for (const auto& f : chunkFiles("o1")) EXPECT_FALSE(isTemporary(f)) << f;
}

TEST_F(MosaicOpsTest, SkippedInvalidAndRejectedScenes) {
  // Scene 0 starts and ends at the same time, so it has no length to cut; scene 1 has a plot.
  // Nothing is left to upload.
  seed("o2", json::array({scene(0, "00:00:05.000", "00:00:05.000"), scene(1, "00:00:00.000", "00:00:01.000", "p")}));
  auto r = scenesOp("o2", "[]");
  // The operation still succeeds, with an empty object as data. The invalid scene is listed among
  // the violating ones, and its context, keyed by the index as a string, gives the reason.
  EXPECT_EQ(r, (json{{"success", true}, {"data", "{}"}, {"error", ""}, {"violating_scenes", {0}},
                     {"violation_contexts", {{"0", "场景时间无效: start=00:00:05.000, end=00:00:05.000"}}},
                     {"skipped_scenes", {1}}}));
  EXPECT_TRUE(fb.requestsTo("/desktop/video/analyze").empty());

  seed("o3", json::array({scene(0, "00:00:00.000", "00:00:01.000")}));
  svc().scriptAnalyze("o3", 0,
                      Reply::sse({"event: violation_context\ndata: {\"context\":\"他说\",\"error\":\"x\"}\n\n",
                                  "event: error\ndata: {\"error\":\"内容违规\"}\n\n"}));
  r = scenesOp("o3", "bad");
  EXPECT_EQ(r["error"].get<std::string>().rfind("马赛克区域数据格式错误: ", 0), 0u);
  r = scenesOp("o3", "null");
  EXPECT_EQ(r["violating_scenes"], json::array({0}));
  // The context comes from the violation_context event sent ahead of the error, not from the
  // error's own text.
  EXPECT_EQ(r["violation_contexts"]["0"], "他说");
  EXPECT_EQ(r["data"], "{}");
  ASSERT_EQ(svc().violations("o3").size(), 1u);  // recorded at the back end
  EXPECT_EQ(svc().violations("o3")[0]["start_time"], "00:00:00.000");
  // back() takes the latest event, as those of the earlier runs are still in the sink.
  EXPECT_EQ(stage("violation").back()["violation_context"], "他说");

  seed("o4", json::array());
  EXPECT_EQ(scenesOp("o4", "[]")["error"], "段落 0 无场景数据");
}

TEST_F(MosaicOpsTest, WholeSegmentWithFaceBoxes) {
  // No scenes are needed: the whole-segment operation works from the segment's times alone.
  seed("o5", json::array());
  std::vector<std::string> inputs;
  // Stands in for face annotation, so the test needs no roles. It notes what it was handed and
  // must leave a file at `out`, since success means that the annotated clip is there to upload.
  app.analysis.callees.annotateChunkFaces = [&](const ContextPtr&, const std::string& in, const BeneathPath& out,
                                                const BeneathPath& project, double s, double l) -> Status {
    inputs.push_back(std::filesystem::path(in).filename().string() + " " + project.shown().filename().string() +
                     " " + formatShortest(s) + " " + formatShortest(l));
    std::filesystem::copy_file(in, out.path(), std::filesystem::copy_options::overwrite_existing);
    return Status::OK();
  };
  auto r = json::parse(ApplyMosaicAndAnalyze(app, "o5", 0, "tok", fb.url(), "[]"));
  ASSERT_EQ(r["success"], true) << r.dump();
  EXPECT_EQ(inputs, (std::vector<std::string>{"chunk_000_mosaic.mp4 o5 0 0"}));
  EXPECT_EQ(fb.requestsTo("/desktop/video/analyze").back().bodyJson()["face_annotated"], true);
  std::vector<std::string> stages;
  for (const auto& e : sink->dataOf("mosaic-analysis-progress")) stages.push_back(e["stage"]);
  // With an empty box list, mosaic_skipped takes the place of the mosaic stage, and the later
  // stages still run.
  EXPECT_EQ(stages, (std::vector<std::string>{"slice", "slice_done", "mosaic_skipped", "annotate", "uploading", "done"}));
  for (const auto& f : chunkFiles("o5")) EXPECT_FALSE(isTemporary(f)) << f;
}

TEST_F(MosaicOpsTest, BothOperationsCheckTheCodeTheFilmAndTheSegment) {
  // The second segment has index 3 at position 1, so a lookup by position would miss it. It starts
  // and ends at 5 s, which makes its times invalid.
  const json segments = json::array({{{"index", 0}, {"start_time", "00:00:00.000"}, {"end_time", "00:00:04.000"}},
                                     {{"index", 3}, {"start_time", "00:00:05.000"}, {"end_time", "00:00:05.000"}}});
  struct Case {
    const char* code;
    json film;  // the project's "video_path"; null: no project seeded
    int segment;
    std::string scenesError, wholeError;
  } cases[] = {
      {"..", nullptr, 0, "无效的项目编码", "无效的项目编码"},
      {"m1", "", 0, "原始视频路径未设置", "原始视频路径未设置"},
      {"m2", "clip30.mp4", 0, "原始视频文件不存在", "原始视频文件不存在"},
      {"m3", film("clip30.mp4"), 7, "段落 7 无场景数据", "查询段落 7 失败"},
      {"m4", film("clip30.mp4"), 3, "段落 3 无场景数据", "段落起止时间无效: start=00:00:05.000, end=00:00:05.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // The seeded projects have no scenes, so the scene operation stops at the missing scenes even
    // for m4, where the whole-segment operation goes on to find the bad times.
    if (!c.film.is_null()) svc().seedProject(c.code, {{"video_path", c.film}, {"segments", segments}});
    auto scenes = json::parse(ApplyMosaicAndAnalyzeScenes(app, c.code, c.segment, "tok", fb.url(), "[]"));
    EXPECT_EQ(scenes["error"], c.scenesError);
    EXPECT_EQ(scenes["success"], false);
    auto whole = json::parse(ApplyMosaicAndAnalyze(app, c.code, c.segment, "tok", fb.url(), "[]"));
    EXPECT_EQ(whole, (json{{"success", false}, {"data", ""}, {"error", c.wholeError}}));
  }
  EXPECT_TRUE(fb.requestsTo("/desktop/video/analyze").empty());
  for (const auto& f : chunkFiles("m4")) EXPECT_FALSE(isTemporary(f)) << f;
}

TEST_F(MosaicOpsTest, OneSegmentAtATimeEachGetsItsOwnAnswer) {
  // The scene runs from 1 to 3 s inside a segment of 0 to 4 s, so the two operations cut different
  // clips and their uploads can be told apart by hash.
  seed("g1", json::array({scene(0, "00:00:01.000", "00:00:03.000")}));
  app.analysis.callees.annotateChunkFaces = [](const ContextPtr&, const std::string&, const BeneathPath&,
                                               const BeneathPath&, double, double) -> Status {
    std::this_thread::sleep_for(300ms);  // long enough for the other call to reach the same files
    return Error("no roles");
  };
  auto segmentCall = [&] { return json::parse(AnalyzeSegmentVideo(app, "g1", 0, "tok", fb.url())); };
  auto scenesCall = [&] { return scenesOp("g1", "[]"); };
  // Alone first, to learn the clip each uploads.
  ASSERT_EQ(segmentCall()["success"], true);
  const std::string segmentSha = svc().puts().back().sha256;
  ASSERT_EQ(scenesCall()["success"], true);
  const std::string scenesSha = svc().puts().back().sha256;
  ASSERT_NE(segmentSha, scenesSha);
  // The analysis is itself JSON held in a string, hence the inner dump() before the outer one.
  auto answer = [](const std::string& who) {
    return Reply::sse({"event: done\ndata: " +
                       json{{"analysis", json{{"who", who}, {"scenes", {{{"start_time", "00:00:00.500"}}}}}.dump()}}.dump() +
                       "\n\n"});
  };
  // The replies are tied to the uploaded bytes and not to the order of arrival. If one call
  // overwrote the other's clip, it would upload the wrong bytes and get the other's name back.
  svc().scriptAnalyzeBySha(segmentSha, answer("segment"));
  svc().scriptAnalyzeBySha(scenesSha, answer("scenes"));
  // Either call may reach the segment first, so the pair is run twice.
  for (int round = 0; round < 2; ++round) {
    auto a = std::async(std::launch::async, segmentCall);
    auto b = std::async(std::launch::async, scenesCall);
    auto ra = a.get(), rb = b.get();
    ASSERT_EQ(ra["success"], true) << ra.dump();
    ASSERT_EQ(rb["success"], true) << rb.dump();
    EXPECT_EQ(json::parse(ra["data"].get<std::string>())["who"], "segment");
    EXPECT_EQ(json::parse(rb["data"].get<std::string>())["who"], "scenes");
  }
  for (const auto& f : chunkFiles("g1")) EXPECT_FALSE(isTemporary(f)) << f;
}

}  // namespace
}  // namespace q::testing
