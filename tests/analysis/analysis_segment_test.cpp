// One segment's analysis for the scene list: the piece file the run left (by its marker) or the
// segment cut again from the film, film times on both paths, cancels, credit and the film look-up.
#include <future>

#include "analysis/segment.h"
#include "core/files.h"
#include "shell/projects.h"
#include "tests/analysis/analysis_support.h"

namespace q::testing {
namespace {

using fake::Reply;

// Runs the analysis of one segment against a fake back end and checks the JSON answer, the
// uploads, the files left on disk and the progress events. A test seeds a project, may lay down a
// piece file with its marker, then calls the segment analysis. With a marker the piece itself is
// uploaded; without one the segment is cut again from the film. Either way the page's call answers
// in film time. The helpers share the fixture's app, fake service and event sink, and events pile
// up in the sink across the calls of a test.
class SegmentTest : public AnalysisTest {
 protected:
  // Segment 0 starts at zero, segment 2 starts at 20 s so that a time shift shows, and segment 3
  // has no length. There is no index 1.
  void seed(const std::string& code, const json& extra = json::object()) {
    json s = {{"video_path", film("clip30.mp4")},
              {"segments", json::array({{{"index", 0}, {"start_time", "00:00:00.000"}, {"end_time", "00:00:05.000"}},
                                        {{"index", 2}, {"start_time", "00:00:20.000"}, {"end_time", "00:00:25.000"}},
                                        {{"index", 3}, {"start_time", "00:00:05.000"}, {"end_time", "00:00:05.000"}}})}};
    // A key in extra replaces the whole default value, so overriding video_path leaves the
    // segments in place.
    for (auto it = extra.begin(); it != extra.end(); ++it) s[it.key()] = it.value();
    svc().seedProject(code, s);
  }
  std::filesystem::path chunk(const std::string& code, const std::string& name) {
    return chunkDirOf(code).value().shown() / name;
  }
  // A nullopt marker writes no marker file, which is a different case from an empty one. The name
  // is padded for one-digit segments only.
  void piece(const std::string& code, int seg, const std::optional<std::string>& marker) {
    const std::string n = "chunk_00" + std::to_string(seg);
    ASSERT_TRUE(writeFile(chunk(code, n + ".mp4"), "piece bytes", 0644).ok());
    if (marker) {
      ASSERT_TRUE(writeFile(chunk(code, n + ".annotated"), *marker, 0644).ok());
    }
  }
  json analyze(const std::string& code, int seg) {
    return json::parse(AnalyzeSegmentVideo(app, code, seg, "tok", fb.url()));
  }
  // The data field is itself JSON text, so it is parsed a second time. A cancelled answer has an
  // empty string there, which does not parse.
  static std::string firstStart(const json& result) {
    return json::parse(result["data"].get<std::string>())["scenes"][0]["start_time"];
  }
  // Needs at least one analyze request to have arrived, since back() on an empty list is
  // undefined.
  json lastAnalyzeBody() { return fb.requestsTo("/desktop/video/analyze").back().bodyJson(); }
};

TEST_F(SegmentTest, MarkerDecidesBetweenThePieceAndACut) {
  struct Case {
    const char* code;
    std::optional<std::string> marker;
    bool annotated, direct;
  } cases[] = {{"m1", std::string("1\n"), true, true},
               {"m2", std::string("0"), false, true},
               {"m3", std::string(""), false, true},
               {"m4", std::nullopt, false, false}};
  for (const auto& c : cases) {
    seed(c.code);
    piece(c.code, 0, c.marker);
    auto r = analyze(c.code, 0);
    EXPECT_EQ(r["success"], true) << c.code << r.dump();
    EXPECT_EQ(firstStart(r), "00:00:01.000") << c.code;  // segment 0 needs no shift
    EXPECT_EQ(lastAnalyzeBody()["face_annotated"], c.annotated) << c.code;
    // The 11 bytes of "piece bytes" identify the upload: that length means the piece went up as it
    // was, any other means a fresh cut.
    EXPECT_EQ(svc().puts().back().length == 11, c.direct) << c.code;  // "piece bytes"
    // A piece without a marker is expected to be gone after the call, while a marked one stays.
    EXPECT_EQ(std::filesystem::exists(chunk(c.code, "chunk_000.mp4")), c.direct) << c.code;
    for (const auto& f : chunkFiles(c.code)) EXPECT_FALSE(isTemporary(f)) << c.code << " " << f;
  }
  auto progress = sink->dataOf("segment-analysis-progress");
  std::vector<json> ends;
  for (const auto& e : progress)
    if (e["stage"] == "start" || e["stage"] == "done") ends.push_back(e);
  // Four cases with one start and one done each make 8, so ends[7] belongs to the unmarked case.
  ASSERT_EQ(ends.size(), 8u);
  EXPECT_EQ(ends[0], (json{{"segmentIndex", 0}, {"stage", "start"}, {"message", "开始识别"}, {"progress", 0}}));
  EXPECT_EQ(ends[7], (json{{"segmentIndex", 0}, {"stage", "done"}, {"message", "识别完成"}, {"progress", 100}}));
}

TEST_F(SegmentTest, FilmTimesOnBothPaths) {
  seed("f1");
  auto cut = analyze("f1", 2);
  ASSERT_EQ(cut["success"], true) << cut.dump();
  // The scene begins 1 s into the piece and the segment at 20 s, which gives 21 s.
  EXPECT_EQ(firstStart(cut), "00:00:21.000");
  auto slices = sink->dataOf("mosaic-analysis-progress");
  ASSERT_FALSE(slices.empty());
  EXPECT_EQ(slices[0], (json{{"segmentIndex", 2}, {"stage", "slice"}, {"progress", 10},
                             {"message", "正在从原视频切片 00:00:20.000 → 00:00:25.000 (时长 5s) ..."}}));
  // Written only after the first call, so that call had to cut and this one finds a marked piece.
  piece("f1", 2, std::string("1"));
  auto direct = analyze("f1", 2);
  ASSERT_EQ(direct["success"], true) << direct.dump();
  EXPECT_EQ(firstStart(direct), "00:00:21.000");
  EXPECT_EQ(svc().puts().back().length, 11u);
  // The run's own call stays piece-relative.
  auto run = json::parse(analyzeSegmentVideoWithCtx(app, background(), "f1", 2, "tok", fb.url()));
  EXPECT_EQ(firstStart(run), "00:00:01.000");
}

TEST_F(SegmentTest, CancelInARetryWaitAndCreditOnAttemptOne) {
  seed("c1");
  piece("c1", 0, std::string("1"));
  svc().scriptAnalyze("c1", 0, Reply::fail("busy", 503, 503));
  // Replaces the wait between attempts: it cancels at once and returns false when the context is
  // done, so the test never really sleeps.
  analysisLimits().sleep = [this](const ContextPtr& ctx, std::chrono::milliseconds) {
    CancelAnalyzeSegmentVideo(app);
    return !(ctx && ctx->done());
  };
  EXPECT_EQ(analyze("c1", 0), (json{{"success", false}, {"data", ""}, {"error", "已取消"}}));
  EXPECT_EQ(fb.requestsTo("/desktop/video/analyze").size(), 1u);

  // The refusal comes with HTTP 200, so it has to be recognised by the code in the body. The total
  // of 2 requests below shows that it was not tried again.
  svc().scriptAnalyze("c1", 0, Reply::fail("余额不足", 4023, 200));
  auto r = analyze("c1", 0);
  EXPECT_EQ(r["insufficient_tokens"], true) << r.dump();
  EXPECT_EQ(r["error"], "Tokens余额不足: 余额不足");
  EXPECT_EQ(fb.requestsTo("/desktop/video/analyze").size(), 2u);
}

TEST_F(SegmentTest, FilmAndSegmentLookUps) {
  const std::string path = film("clip30.mp4");
  // An empty error means success is expected. In l1 the blank video_path inside file_info is
  // passed over for path; l3 is a bare relative name, l4 a directory, l5 an unknown index and l6
  // the segment of no length.
  struct Case {
    const char* code;
    json seed;
    int segment;
    std::string error;
  } cases[] = {
      {"l1", {{"video_path", ""}, {"file_info", json{{"video_path", " "}, {"path", path}}.dump()}}, 0, ""},
      {"l2", {{"video_path", ""}, {"file_info", "not json"}}, 0, "原始视频路径未设置"},
      {"l3", {{"video_path", "clip30.mp4"}}, 0, "原始视频文件不存在"},
      {"l4", {{"video_path", appDir.string()}}, 0, "原始视频文件不存在"},
      {"l5", json::object(), 7, "查询段落 7 失败"},
      {"l6", json::object(), 3, "段落起止时间无效: start=00:00:05.000, end=00:00:05.000"},
  };
  for (const auto& c : cases) {
    seed(c.code, c.seed);
    auto r = analyze(c.code, c.segment);
    EXPECT_EQ(r["error"], c.error) << c.code;
    EXPECT_EQ(r["success"], c.error.empty()) << c.code;
  }
  EXPECT_EQ(analyze("..", 0)["error"], "无效的项目编码");
}

TEST_F(SegmentTest, SecondCallCancelsTheFirstThenACancelStopsTheSecond) {
  seed("d1");
  std::atomic<int> entered{0};
  // Holds each call inside the cut path until its context is cancelled. The counter tells the test
  // when a call has got that far.
  app.analysis.callees.annotateChunkFaces = [&](const ContextPtr& ctx, const std::string&, const BeneathPath&,
                                                const BeneathPath&, double, double) -> Status {
    ++entered;
    ctx->waitFor(60s);
    // A wait that merely ran out returns a different error, so it can't pass for a cancel.
    return ctx->done() ? *ctx->err() : Error("no");
  };
  auto first = std::async(std::launch::async, [&] { return analyze("d1", 0); });
  while (entered < 1) std::this_thread::sleep_for(10ms);
  // Started only once the first call is blocked in the stub, which fixes which of the two is
  // cancelled.
  auto second = std::async(std::launch::async, [&] { return analyze("d1", 0); });
  EXPECT_EQ(first.get()["error"], "已取消");
  while (entered < 2) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(CancelAnalyzeSegmentVideo(app));
  // The 30 s bound is shorter than the stub's 60 s wait, so only a cancel can make the result
  // ready in time.
  EXPECT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(second.get()["error"], "已取消");
  EXPECT_TRUE(fb.requestsTo("/desktop/video/analyze").empty());
  int done = 0;
  for (const auto& e : sink->dataOf("segment-analysis-progress")) done += e["stage"] == "done";
  // A cancelled call still sends its done event, one for each of the two.
  EXPECT_EQ(done, 2);
  // With both calls finished, a cancel that has nothing to stop still returns true.
  EXPECT_TRUE(CancelAnalyzeSegmentVideo(app));
}

}  // namespace
}  // namespace q::testing
