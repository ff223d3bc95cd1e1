// Whole runs on generated films with real ffmpeg against the fake back end: the plan, the
// in-order commit, pauses and resumes, credit, failures, rejections and the registry.
#include <random>

#include "analysis/control.h"
#include "analysis/piece.h"
#include "analysis/resume_point.h"
#include "analysis/segment.h"
#include "core/files.h"
#include "core/thread_start.h"
#include "shell/projects.h"
#include "tests/analysis/analysis_support.h"
#include "tests/support/waits.h"

namespace q::testing {
namespace {

using fake::Reply;

// Starts runs and reads their traces in three places: the events in the sink, the requests the
// fake back end received and the files in the chunk folder. Films are planned in pieces of 600 s,
// so the 1800.7 s of film1800 make four, the last only 0.7 s long.
class ChunkedRunTest : public AnalysisTest {
 protected:
  // A fresh start clears the project's stored analysis and begins at zero; a resume asks the back
  // end where to go on.
  std::string start(const std::string& code, const std::string& video, bool fresh = true) {
    codes.push_back(code);
    const std::string r = fresh ? StartChunkedAnalysis(app, video, code, "tok", fb.url())
                                : ResumeChunkedAnalysis(app, video, code, "tok", fb.url());
    return r;
  }
  // Success means only that the run was started. A video that cannot be read is reported later, by
  // the run's end event.
  void startOk(const std::string& code, const std::string& video, bool fresh = true) {
    auto r = json::parse(start(code, video, fresh));
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["message"], "已启动视频分片识别");
  }
  std::vector<json> history(const std::string& code) { return svc().stateHistory(code).get<std::vector<json>>(); }
  // Keeps the fields that make up the resume point, so the comparisons do not depend on whatever
  // else a stored state holds.
  static json stateOf(const json& h) {
    return {{"status", h["status"]}, {"currentIndex", h["currentIndex"]}, {"nextStartSec", h["nextStartSec"]}};
  }
  // A stand-in annotation that waits for the run's context to end.
  void blockAnnotation(std::chrono::milliseconds lingerAfterCancel = 0ms) {
    // The delay is captured by value because the callback runs long after this function has
    // returned. If the context does not end within 60 s the callback returns an ordinary error, so
    // a test that forgot to pause sees a failed piece and not a pause.
    app.analysis.callees.annotateChunkFaces = [lingerAfterCancel](const ContextPtr& ctx, const std::string&,
                                                                  const BeneathPath&, const BeneathPath&, double,
                                                                  double) -> Status {
      ctx->waitFor(60s);
      // Keeps the run busy for a while after its cancel, so that a test can try another start
      // before the clean-up is over.
      std::this_thread::sleep_for(lingerAfterCancel);
      return ctx->done() ? *ctx->err() : Error("no");
    };
  }
};

TEST_F(ChunkedRunTest, FreshRunOfTheWholeFilm) {
  startOk("p1", film("film1800.mp4"));
  ASSERT_TRUE(waitForEnd("p1"));
  EXPECT_EQ(endEvent("p1"), (json{{"code", "p1"}, {"done", true}, {"progress", 100}, {"message", "视频分片识别完成"}}));
  auto running = withStatus("running");
  // The first report is sent before the plan is known and carries the film's length; the second
  // adds the number of pieces and workers.
  ASSERT_EQ(running.size(), 2u);
  EXPECT_EQ(running[0], (json{{"code", "p1"}, {"status", "running"}, {"progress", 0}, {"current", 0},
                              {"totalTime", "00:30:00.700"}, {"nextStart", "00:00:00.000"}}));
  EXPECT_EQ(running[1]["totalSegments"], 4);
  EXPECT_EQ(running[1]["parallel"], 6);
  EXPECT_EQ(running[1]["pipeline"], true);

  auto done = withStatus("chunk_done");
  ASSERT_EQ(done.size(), 4u);
  // Pieces are analysed in parallel, but the reports have to come in film order, with 25 percent
  // for each of the four.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(done[i]["segmentIndex"], i);
    EXPECT_EQ(done[i]["current"], i + 1);
    EXPECT_EQ(done[i]["progress"], (i + 1) * 25);
    EXPECT_EQ(done[i]["violation"], false);
  }
  // The answer's times count from the start of the piece. Piece 1 starts at 600 s, so a scene at 1
  // s is reported at 00:10:01.
  EXPECT_EQ(done[1]["scenes"][0]["start_time"], "00:10:01.000");
  EXPECT_EQ(done[1]["scenes"][0]["subtitles"][0]["appear_time"], "00:10:02.000");
  EXPECT_EQ(done[3]["nextStart"], "00:30:00.700");
  EXPECT_EQ(done[3]["sceneCount"], 0);  // 0.7 s: not analysed
  // A piece too short to analyse is still committed and moves the resume point on, but it has no
  // scenes and, as the three saves below show, nothing is stored for it.
  EXPECT_TRUE(done[3]["scenes"].is_null());

  auto h = history("p1");
  // One empty state at the start, one after each of the four pieces, and the final done.
  // currentIndex is the piece to do next, and nextStartSec is where the last committed piece
  // ended: 600 after piece 0 and 1800.7 after piece 3.
  ASSERT_EQ(h.size(), 6u);
  EXPECT_EQ(stateOf(h[0]), (json{{"status", ""}, {"currentIndex", 0}, {"nextStartSec", 0}}));
  EXPECT_EQ(stateOf(h[1]), (json{{"status", "running"}, {"currentIndex", 1}, {"nextStartSec", 600.0}}));
  EXPECT_EQ(stateOf(h[4]), (json{{"status", "running"}, {"currentIndex", 4}, {"nextStartSec", 1800.7}}));
  EXPECT_EQ(stateOf(h[5]), (json{{"status", "done"}, {"currentIndex", 4}, {"nextStartSec", 1800.7}}));
  // The stored states keep 0 here, although the running event gave the number of pieces as 4.
  for (const auto& e : h) EXPECT_EQ(e["totalSegments"], 0);

  auto saves = svc().saves("p1");
  ASSERT_EQ(saves.size(), 3u);
  EXPECT_EQ(saves[2]["segment_index"], 2);
  EXPECT_EQ(saves[2]["result"]["scenes"][0]["start_time"], "00:20:01.000");
  EXPECT_EQ(saves[2]["result"]["summary"], "fake analysis");
  EXPECT_EQ(svc().clears("p1"), 2);  // the start operation's and the run's
  EXPECT_EQ(fb.requestsTo("/desktop/video/analyze").size(), 3u);
  // Nothing was annotated in this run: the back end is told false, the marker file holds 0 and the
  // piece is byte for byte its raw cut.
  for (const auto& a : fb.requestsTo("/desktop/video/analyze")) EXPECT_EQ(a.bodyJson()["face_annotated"], false);
  const auto chunk = projectDirOf("p1") / "chunk";
  EXPECT_EQ(*readFile(chunk / "chunk_000.annotated"), "0");
  EXPECT_EQ(*readFile(chunk / "chunk_000.mp4"), *readFile(chunk / "chunk_000_raw.mp4"));
  // Beside the pieces, the resume point the back end was last told.
  EXPECT_EQ(json::parse(*readFile(chunk / kResumePointFile)), (json{{"currentIndex", 4}}));
  EXPECT_TRUE(liveChildren().empty());
}

// Shows that results are committed in film order only. Piece 2 is answered while piece 1 is held,
// the pause then discards that result, and the resume analyses both again.
TEST_F(ChunkedRunTest, LaterPieceFirstThenAPauseAndResume) {
  std::atomic<bool> holdPiece1{true};
  // Runs on the fake back end's side and holds the answer for piece 1 until the flag is cleared.
  // The flag is atomic because the test clears it from its own thread.
  svc().onAnalyze([&](const std::string&, int seg) {
    while (seg == 1 && holdPiece1) std::this_thread::sleep_for(10ms);
  });
  startOk("p2", film("film1800.mp4"));
  // Piece 3 (index 2) answers while piece 2 waits; its result must wait for piece 2.
  ASSERT_TRUE(sink->waitFor(
      "segment-analysis-progress", [](const json& e) { return e["segmentIndex"] == 2 && e["stage"] == "analyzing"; }, 60s));
  ASSERT_TRUE(waitForStatus("analyzing_delta", [](const json& e) { return e["segmentIndex"] == 2; }));
  // Gives a commit out of order the time to show itself; checking at once would prove little.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(committed(), (std::vector<int>{0}));
  EXPECT_EQ(json::parse(PauseChunkedAnalysis(app, "p2")),
            (json{{"success", true}, {"message", "已请求终止，正在中止当前片段分析"}}));
  // The pause has been asked for but the run has not ended, so the project is still taken and a
  // resume is refused.
  EXPECT_EQ(json::parse(start("p2", film("film1800.mp4"), false))["error"], "当前项目已有识别任务正在运行");
  holdPiece1 = false;
  ASSERT_TRUE(waitForEnd("p2"));
  // The progress goes by time: 600 of 1800.7 s is 33 percent, where one piece of four would be 25.
  EXPECT_EQ(endEvent("p2"), (json{{"code", "p2"}, {"paused", true}, {"nextStart", "00:10:00.000"}, {"progress", 33}}));
  EXPECT_EQ(committed(), (std::vector<int>{0}));
  EXPECT_TRUE(withStatus("chunk_error").empty());
  // The index is that of the piece that reports the pause: the held one or a later one, whichever
  // notices it first. The time is what the resume goes by.
  const json paused = stateOf(history("p2").back());
  EXPECT_EQ(paused["status"], "paused");
  EXPECT_EQ(paused["nextStartSec"], 600.0);
  EXPECT_GE(paused["currentIndex"].get<int>(), 1) << paused;
  EXPECT_LE(paused["currentIndex"].get<int>(), 3) << paused;
  EXPECT_EQ(svc().saves("p2").size(), 1u);

  // Closed here, the next start removes the piece files from the resume point on and every work
  // file, and keeps the pieces the point names; the resume needs nothing else.
  const int point = paused["currentIndex"].get<int>();
  const auto chunk = projectDirOf("p2") / "chunk";
  EXPECT_EQ(json::parse(*readFile(chunk / kResumePointFile)), (json{{"currentIndex", point}}));
  // Two leftovers of a run that was killed: a work folder, and a piece with index 5, which is past
  // the resume point because that is 3 at most.
  ASSERT_TRUE(makeDirs(chunk / "chunk_001.mp4_anno_frames" / "crops", 0755).ok());
  ASSERT_TRUE(writeFile(chunk / "chunk_005_raw.mp4", "a piece a killed run cut", 0644).ok());
  removeLeftPieceFiles(projectDirOf("p2").string());
  for (const char* named : {"chunk_000_raw.mp4", "chunk_000.mp4", "chunk_000.annotated"})
    EXPECT_TRUE(fs::exists(chunk / named)) << named;
  for (const auto& f : chunkFiles("p2")) {
    // The prefix and three digits take nine characters: chunk_012_raw.mp4 splits into the ending
    // _raw.mp4 and the number 12. The ending is checked first, so the number is read only from
    // names that have one.
    const bool pieceFile = f.size() > 9 && (f.substr(9) == "_raw.mp4" || f.substr(9) == ".mp4" || f.substr(9) == ".annotated");
    // Names that do not begin with chunk_ are let through. A name that does has to be a piece file
    // from before the resume point.
    EXPECT_TRUE(f.rfind("chunk_", 0) != 0 || (pieceFile && std::stoi(f.substr(6, 3)) < point)) << f;
  }

  // Without this, committed() would also list piece 0 of the first run.
  sink->clear();
  startOk("p2", film("film1800.mp4"), false);
  ASSERT_TRUE(waitForEnd("p2"));
  // The resume begins at 600 s, which is piece 1, whatever higher index the pause may have stored.
  EXPECT_EQ(withStatus("running").at(0)["current"], 1);
  EXPECT_EQ(committed(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(endEvent("p2")["done"], true);
  int piece2Tokens = 0;
  for (const auto& t : fb.requestsTo("/desktop/video/oss-upload-token"))
    piece2Tokens += t.bodyJson()["segment_index"] == 2 ? 1 : 0;
  EXPECT_EQ(piece2Tokens, 2);  // analysed again after the resume
  EXPECT_EQ(svc().clears("p2"), 2);  // the fresh start cleared twice, the resume not at all
}

// A back end that takes piece 2's analysis and never answers: a pause ends the waiting exchange
// and the resume analyses the piece again.
TEST_F(ChunkedRunTest, StalledAnalysisEndsAtAPauseAndTheResumeFinishes) {
  Reply stall;
  stall.stall = true;
  // Scripted once, so the same piece gets an ordinary answer when the resume asks again.
  svc().scriptAnalyze("sp", 1, stall);
  std::atomic<int> piece2Asked{0};
  svc().onAnalyze([&](const std::string&, int seg) { piece2Asked += seg == 1; });
  startOk("sp", film("film1800.mp4"));
  // Piece 0 has to be committed before the pause; otherwise the resume would begin with it and the
  // lists below would differ.
  ASSERT_TRUE(waitForStatus("chunk_done", [](const json& e) { return e["segmentIndex"] == 0; }));
  ASSERT_TRUE(q::testing_support::eventually([&] { return piece2Asked > 0; }));
  // Still the first attempt: no retry was made before the pause.
  ASSERT_EQ(piece2Asked, 1);
  std::this_thread::sleep_for(200ms);  // the exchange is waiting for the answer
  PauseChunkedAnalysis(app, "sp");
  ASSERT_TRUE(waitForEnd("sp", 20s));
  EXPECT_EQ(endEvent("sp")["paused"], true);
  EXPECT_EQ(committed(), (std::vector<int>{0}));

  sink->clear();
  startOk("sp", film("film1800.mp4"), false);
  ASSERT_TRUE(waitForEnd("sp", 60s));
  EXPECT_EQ(endEvent("sp")["done"], true) << endEvent("sp").dump();
  EXPECT_EQ(committed(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(piece2Asked, 2);
  EXPECT_TRUE(liveChildren().empty());
}

// Without a pause a stalled exchange ends at the request's time limit: retried like a network
// error, then the piece fails and the run goes on.
TEST_F(ChunkedRunTest, StalledAnalysisEndsAtItsTimeLimit) {
  // Shortened before the start, so that three attempts end within seconds.
  analysisLimits().analyzeRequest = 1500ms;
  Reply stall;
  stall.stall = true;
  // As many stalls as there are attempts. With one fewer, the last attempt would be answered and
  // the piece would not fail.
  for (int i = 0; i < 3; ++i) svc().scriptAnalyze("st", 1, stall);
  startOk("st", film("film1800.mp4"));
  ASSERT_TRUE(waitForEnd("st", 60s));
  EXPECT_EQ(endEvent("st")["failed_segments"], (json{1})) << endEvent("st").dump();
  // A failed piece does not hold back those behind it: 2 and 3 are committed although 1 never is.
  EXPECT_EQ(committed(), (std::vector<int>{0, 2, 3}));
  int piece2Tokens = 0;
  for (const auto& t : fb.requestsTo("/desktop/video/oss-upload-token"))
    piece2Tokens += t.bodyJson()["segment_index"] == 1 ? 1 : 0;
  EXPECT_EQ(piece2Tokens, 3);  // three attempts
  auto errors = withStatus("chunk_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["segmentIndex"], 1);
}

TEST_F(ChunkedRunTest, CreditRunsOutOnPieceThree) {
  Reply credit;
  credit.body = R"({"code":4023,"success":false,"message":"余额不足"})";
  credit.delayMs = 1500;  // pieces 1 and 2 are committed first
  svc().scriptAnalyze("p3", 2, credit);
  startOk("p3", film("film1800.mp4"));
  ASSERT_TRUE(waitForEnd("p3"));
  // The run ends with done and an error together, and insufficient_tokens tells this end from
  // other failures.
  EXPECT_EQ(endEvent("p3"), (json{{"code", "p3"},
                                 {"error", "Tokens余额不足: 余额不足"},
                                 {"insufficient_tokens", true},
                                 {"done", true},
                                 {"message", "Tokens余额不足，已停止视频识别"}}));
  EXPECT_EQ(committed(), (std::vector<int>{0, 1}));
  // The stored point is the piece that could not be paid for: index 2, at 2 * 600 = 1200 s.
  EXPECT_EQ(stateOf(history("p3").back()),
            (json{{"status", "insufficient_tokens"}, {"currentIndex", 2}, {"nextStartSec", 1200.0}}));
  int piece3 = 0;
  for (const auto& t : fb.requestsTo("/desktop/video/oss-upload-token")) piece3 += t.bodyJson()["segment_index"] == 2;
  EXPECT_EQ(piece3, 1);  // no retry of an exhausted credit
}

TEST_F(ChunkedRunTest, PieceSixFailsAndTheRunGoesOn) {
  // One scripted failure is enough, because an error the back end answers with is not retried the
  // way a stalled request is.
  svc().scriptAnalyze("p4", 5, Reply::fail("模型错误", 500));
  startOk("p4", film("film7200.mp4"));
  ASSERT_TRUE(waitForEnd("p4", 240s));
  auto errors = withStatus("chunk_error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["current"], 6);
  EXPECT_EQ(errors[0]["segError"], "分析片段失败(段6子段1): 分析失败: 模型错误");
  // The failed piece is passed over: the next start is its end, 6 * 600 = 3600 s, and the run
  // carries on from there.
  EXPECT_EQ(errors[0]["nextStart"], "01:00:00.000");
  EXPECT_EQ(committed(), (std::vector<int>{0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(endEvent("p4"), (json{{"code", "p4"},
                                 {"done", true},
                                 {"progress", 100},
                                 {"failed_segments", {5}},
                                 {"message", "视频分片识别完成，但第 6 段识别失败，可在识别结果页重试失败段落"}}));
  // The final state counts all twelve pieces as done. Only failed_segments in the end event names
  // the one without a result.
  EXPECT_EQ(stateOf(history("p4").back()), (json{{"status", "done"}, {"currentIndex", 12}, {"nextStartSec", 7200.0}}));
  EXPECT_EQ(svc().saves("p4").size(), 11u);
}

TEST_F(ChunkedRunTest, FirstExportFailsOnATwoHourFilm) {
  // A folder under the name of the first raw clip, put there before the start, so that the export
  // cannot write that file.
  std::filesystem::create_directories(projectDirOf("p5") / "chunk" / "chunk_000_raw.mp4");
  startOk("p5", film("film7200.mp4"));
  ASSERT_TRUE(waitForEnd("p5"));
  auto ex = withStatus("export_error");
  // A single report for a film of twelve pieces: after the first failure no further export is
  // tried.
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]["segmentIndex"], 0);
  EXPECT_EQ(ex[0]["message"], "第 1 段导出失败，已停止导出后续段落；已导出段落继续识别，剩余部分可稍后续接");
  EXPECT_EQ(ex[0]["segError"].get<std::string>().rfind("导出识别片段失败(段1): ", 0), 0u);
  // A failed export ends the run as a pause and not as an error, at the end of what was committed,
  // which here is the very beginning.
  EXPECT_EQ(endEvent("p5"), (json{{"code", "p5"},
                                 {"paused", true},
                                 {"done", false},
                                 {"nextStart", "00:00:00.000"},
                                 {"progress", 0},
                                 {"message", "已识别到 00:00:00.000（剩余 02:00:00.000 未识别），可点击继续识别剩余部分"}}));
  EXPECT_EQ(stateOf(history("p5").back()), (json{{"status", "paused"}, {"currentIndex", 0}, {"nextStartSec", 0.0}}));
  EXPECT_TRUE(fb.requestsTo("/desktop/video/analyze").empty());
  // No half-written clip is left behind.
  for (const auto& e : std::filesystem::directory_iterator(projectDirOf("p5") / "chunk"))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
}

// No detector is installed here, so the rejected piece falls back to one placeholder over its
// whole length. It is still committed and saved, and the run goes on with the other three.
TEST_F(ChunkedRunTest, RejectionWithContextIsRecorded) {
  svc().scriptAnalyze("p6", 0,
                      Reply::sse({"event: delta\ndata: {\"text\":\"{\\\"sc\"}\n\n",
                                  "event: violation_context\ndata: {\"context\":\"他说\",\"error\":\"x\"}\n\n",
                                  "event: error\ndata: {\"error\":\"内容违规\"}\n\n"}));
  startOk("p6", film("film1800.mp4"));
  ASSERT_TRUE(waitForEnd("p6"));
  auto sd = withStatus("scenedetect");
  ASSERT_EQ(sd.size(), 1u);
  EXPECT_EQ(sd[0]["violation_context"], "他说");
  EXPECT_EQ(sd[0]["message"], "第 1 段子段1命中违规（台词/字幕），使用 scenedetect 识别分镜 (00:00:00.000 - 00:10:00.000)");
  auto failed = withStatus("scenedetect_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["message"], "scenedetect 失败: 未找到 scenedetect.exe（已创建占位场景，仍标记为违规段落）");
  auto done = withStatus("chunk_done");
  ASSERT_EQ(done.size(), 4u);
  EXPECT_EQ(done[0]["violation"], true);
  EXPECT_EQ(done[0]["violationFinal"], true);
  EXPECT_EQ(done[0]["violation_context"], "他说");
  EXPECT_EQ(done[0]["scenes"], (json{{{"start_time", "00:00:00.000"}, {"end_time", "00:10:00.000"}, {"subtitles", json::array()},
                                      {"storyboard", json::array()}, {"scenedetect", true}}}));
  // The key is left out for a piece that was not rejected, rather than sent empty.
  EXPECT_FALSE(done[1].contains("violation_context"));
  auto v = svc().violations("p6");
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["error_message"], "第1段子段1命中违规（台词/字幕），违规位置前内容: 他说");
  EXPECT_EQ(v[0]["violation_context"], "他说");
  EXPECT_EQ(v[0]["start_time"], "00:00:00.000");
  EXPECT_EQ(v[0]["end_time"], "00:10:00.000");
  // The raw text keeps both the error and the context, joined in one line.
  EXPECT_NE(v[0]["raw_response"].get<std::string>().find("流式分析错误(违规): 内容违规 | 违规位置前内容: 他说"),
            std::string::npos);
  // Announced once, for the one rejection that was recorded.
  EXPECT_EQ(sink->dataOf("segments-updated"), (std::vector<json>{{{"code", "p6"}}}));
  EXPECT_EQ(svc().saves("p6")[0]["result"]["scenes"][0]["scenedetect"], true);
}

// The word 违规 stands inside a normal result here and not in an error event, so no re-split may
// start. The piece fails for another reason: its result has no scenes.
TEST_F(ChunkedRunTest, UnreadableAnalysisMentioningTheWordIsNoRejection) {
  svc().scriptAnalyze("p7", 0, Reply::sse({"event: done\ndata: {\"analysis\":\"{\\\"note\\\":\\\"违规停车\\\"}\"}\n\n"}));
  // Meets the first save that arrives. Piece 0 has nothing to save, so this is the save of index
  // 1.
  fb.once("POST", "/desktop/video/analysis/save", Reply::fail("disk full", 500, 500));  // piece 2's save
  svc().onAnalyze([](const std::string&, int seg) {
    if (seg != 1) std::this_thread::sleep_for(200ms);  // piece 2 is saved first
  });
  startOk("p7", film("film1800.mp4"));
  ASSERT_TRUE(waitForEnd("p7"));
  EXPECT_TRUE(withStatus("scenedetect").empty());
  auto errors = withStatus("chunk_error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0]["segError"], "分析片段失败(段1子段1): 分析结果中没有scenes");
  EXPECT_EQ(errors[1]["segmentIndex"], 1);
  // The error quotes the back end's answer in full.
  EXPECT_EQ(errors[1]["segError"], "保存分析结果失败: " + Reply::fail("disk full", 500, 500).body);
  EXPECT_EQ(endEvent("p7")["failed_segments"], (json{0, 1}));
}

TEST_F(ChunkedRunTest, PausesAtEveryStepLeaveNoErrorAndNoProgram) {
  // arm prepares the run to be caught at one step and reached waits until the run reports that
  // step, so the pause lands there and not earlier.
  struct Stage {
    const char* name;
    std::function<void()> arm;
    std::function<bool()> reached;
  };
  const std::vector<Stage> stages = {
      {"cut", [] {}, [&] { return waitForStatus("exporting"); }},
      {"annotation", [&] { blockAnnotation(); }, [&] { return waitForStatus("annotating"); }},
      {"upload", [&] { svc().setUploadStall(true); },
       [&] { return sink->waitFor("segment-analysis-progress", [](const json& e) { return e["stage"] == "uploading"; }, 60s); }},
      {"stream",
       [&] {
         Reply slow = Reply::sse({"event: delta\ndata: {\"text\":\"{\"}\n\n"});
         // The stream opens with a delta and sends its end only after 60 s, so the pause finds it
         // open.
         slow.chunks.push_back({"event: done\ndata: {\"analysis\":\"{}\"}\n\n", 60000});
         svc().scriptAnalyze("p8", 0, slow);
       },
       [&] { return waitForStatus("analyzing_delta"); }},
  };
  for (const auto& s : stages) {
    // All stages use the same project. Events, scripted answers and the blocking annotation of one
    // stage would otherwise carry over into the next.
    sink->clear();
    svc().reset();
    app.analysis.callees = AnalysisCallees();
    s.arm();
    startOk("p8", film("film1800.mp4"));
    ASSERT_TRUE(s.reached()) << s.name;
    PauseChunkedAnalysis(app, "p8");
    ASSERT_TRUE(waitForEnd("p8")) << s.name;
    // Lifted only after the run has ended, so the pause itself had to break off the stalled
    // upload.
    svc().setUploadStall(false);
    EXPECT_EQ(endEvent("p8")["paused"], true) << s.name;
    // A step broken off by the pause has to count as paused and not as a failed piece.
    EXPECT_TRUE(withStatus("chunk_error").empty()) << s.name;
    EXPECT_TRUE(committed().empty()) << s.name;
    EXPECT_EQ(history("p8").back()["status"], "paused") << s.name;
    EXPECT_TRUE(liveChildren().empty()) << s.name;
  }
}

TEST_F(ChunkedRunTest, OneRunPerProjectUntilItsCleanUp) {
  // The 300 ms after the cancel keep p9 registered while the test tries to start it again.
  blockAnnotation(300ms);
  startOk("p9", film("film1800.mp4"));
  startOk("q9", film("film1800.mp4"));  // another project runs beside it
  EXPECT_EQ(json::parse(start("p9", film("film1800.mp4"))),
            (json{{"success", false}, {"error", "当前项目已有识别任务正在运行"}}));
  ASSERT_TRUE(waitForStatus("annotating", [](const json& e) { return e["code"] == "p9"; }));
  PauseChunkedAnalysis(app, "p9");
  CancelChunkedAnalysis(app, "p9");  // twice is harmless
  EXPECT_EQ(json::parse(start("p9", film("film1800.mp4"), false))["error"], "当前项目已有识别任务正在运行");
  ASSERT_TRUE(waitForEnd("p9"));
  EXPECT_EQ(endEvent("p9")["paused"], true);  // a cancel ends as paused
  PauseChunkedAnalysis(app, "q9");
  ASSERT_TRUE(waitForEnd("q9"));
  // The blocking annotation is removed once both runs have ended; the resume below could not
  // finish with it.
  app.analysis.callees = AnalysisCallees();
  startOk("p9", film("film1800.mp4"), false);
  ASSERT_TRUE(waitForEnd("p9"));
  // A pause for a project without a run is answered with success as well.
  EXPECT_EQ(json::parse(PauseChunkedAnalysis(app, "nobody"))["success"], true);
}

// A reloaded page asks for the project's running jobs: the run is there from its start with its
// last report, and gone with an end event once it has ended.
TEST_F(ChunkedRunTest, TheRunIsARunningJobWithItsLastReportUntilItEnds) {
  // Holds the run at a known step, so that it is still listed when the test asks for it.
  blockAnnotation();
  startOk("rj", film("film1800.mp4"));
  ASSERT_TRUE(waitForStatus("annotating", [](const json& e) { return e["code"] == "rj"; }));
  const json jobs = app.running.ofProject("rj");
  ASSERT_EQ(jobs.size(), 1u) << jobs.dump();
  EXPECT_EQ(jobs[0]["kind"], "analysis");
  const json last = jobs[0]["progress"]["chunked-analysis-progress"];
  EXPECT_EQ(last["status"], "annotating") << last.dump();
  // what the earlier reports said of the run's position, length and pieces
  EXPECT_EQ(last["nextStart"], "00:00:00.000");
  EXPECT_EQ(last["totalTime"], "00:30:00.700");
  EXPECT_EQ(last["totalSegments"], 4);
  EXPECT_EQ(app.running.ofProject("other"), json::array());
  PauseChunkedAnalysis(app, "rj");
  ASSERT_TRUE(waitForEnd("rj"));
  ASSERT_TRUE(sink->waitFor("running-job-ended", [](const json& e) { return e["code"] == "rj"; }, 60s));
  // The end event carries the id the job was listed under, so a page can match the two.
  EXPECT_EQ(sink->dataOf("running-job-ended").back(), (json{{"code", "rj"}, {"kind", "analysis"}, {"id", jobs[0]["id"]}}));
  EXPECT_EQ(app.running.ofProject("rj"), json::array());
}

// A thread the system will not give: the start (or the run) ends with the reason, and nothing of
// it stays registered, so the project's next start runs.
TEST_F(ChunkedRunTest, ThreadsThatCannotStartLeaveNothingRegistered) {
  // Taken from the library, because the wording of this message differs between systems.
  const std::string reason = std::make_error_code(std::errc::resource_unavailable_try_again).message();
  const std::string refused = "启动识别任务失败: " + reason;
  // allowed is the number of threads with that name that may start before the rest are refused.
  struct Case {
    std::string thread;
    int allowed;
    std::string video;
    json answer;  // of the start while the threads are refused
    json end;     // the run's last event then (null: the start itself failed)
  };
  const json started = {{"success", true}, {"error", ""}, {"message", "已启动视频分片识别"}};
  const json finished = {{"done", true}, {"progress", 100}, {"message", "视频分片识别完成"}};
  const json failed = {{"error", refused}, {"done", true}};
  // Where the refusal shows depends on the thread. Without the run's own thread the start itself
  // fails; without the exporter or any worker the start has already answered with success, and the
  // reason comes in the end event.
  const std::vector<Case> cases = {
      {"analysis run", 0, "clip30.mp4", {{"success", false}, {"error", refused}}, nullptr},
      {"analysis exporter", 0, "clip30.mp4", started, failed},
      {"analysis worker", 0, "clip30.mp4", started, failed},
      {"analysis worker", 1, "film1800.mp4", started, finished},  // one worker of four does it all
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string code = "th" + std::to_string(++n);
    const std::string what = c.thread + " after " + std::to_string(c.allowed);
    sink->clear();
    {
      // Stays in force until the run has ended, because exporter and workers are started by the
      // run after the start has answered.
      RefusedThreadStarts refuse(c.thread, c.allowed);
      EXPECT_EQ(json::parse(start(code, film(c.video))), c.answer) << what;
      if (!c.end.is_null()) {
        ASSERT_TRUE(waitForEnd(code)) << what;
        // The table leaves the project code out, since it is numbered per case.
        json end = c.end;
        end["code"] = code;
        EXPECT_EQ(endEvent(code), end) << what;
      }
      // Shows that the refusal was really met. Without it, the case with one worker would pass
      // even if all of them had started.
      EXPECT_GT(refuse.refused(), 0) << what;
    }
    sink->clear();
    // The same project starts again at once, which a registration left behind would refuse.
    startOk(code, film("clip30.mp4"));
    ASSERT_TRUE(waitForEnd(code)) << what;
    EXPECT_EQ(endEvent(code)["message"], "视频分片识别完成") << what;
  }
  EXPECT_TRUE(liveChildren().empty());

  // The clear's own thread: the answer says so and the project's next run does not wait for it.
  {
    RefusedThreadStarts refuse("analysis clear");
    EXPECT_EQ(json::parse(ClearChunkedAnalysisData(app, "th1", "tok", fb.url())),
              (json{{"success", false}, {"error", "清除识别数据失败: " + reason}}));
  }
  // With no time to wait, this holds only if the refused clear left nothing registered.
  EXPECT_TRUE(waitForAnalysisIdle(app, "th1", 0ms));
}

// Missing or invalid arguments are refused in the answer to the start. A path that names no
// regular file is accepted there and ends the run with an error event.
TEST_F(ChunkedRunTest, InputsRefusedAtStart) {
  EXPECT_EQ(json::parse(StartChunkedAnalysis(app, "", "p", "", fb.url()))["error"], "缺少视频路径或项目标识");
  EXPECT_EQ(json::parse(StartChunkedAnalysis(app, "/x.mp4", "", "", fb.url()))["error"], "缺少视频路径或项目标识");
  EXPECT_EQ(json::parse(StartChunkedAnalysis(app, "/x.mp4", "../up", "", fb.url()))["error"], "无效的项目编码");
  // A protocol prefix before a real film, a relative path and a folder: all three are reported as
  // a missing file, with the path as it was given.
  for (const std::string& path : {std::string("concat:") + film("film1800.mp4"), std::string("film1800.mp4"),
                                 (appDir).string()}) {
    sink->clear();
    startOk("pa", path);
    ASSERT_TRUE(waitForEnd("pa"));
    EXPECT_EQ(endEvent("pa"), (json{{"code", "pa"}, {"error", "获取视频时长失败: 视频文件不存在: " + path}, {"done", true}}));
  }
}

// The start answers without waiting for the back end: its clear is sent on the run's thread,
// before the run's own clear and before anything else of the run.
TEST_F(ChunkedRunTest, FreshStartAnswersBeforeItsClear) {
  // Shared ownership, because the producer that reads the flag runs on the back end's side and
  // keeps its own copy.
  auto release = std::make_shared<std::atomic<bool>>(false);
  Reply held;
  held.producer = [release](const Reply::Write& write, const Reply::Wait& wait) {
    while (!*release)
      if (!wait(10)) return false;
    const std::string body = Reply::envelope(json::object()).body;
    return write(body.data(), body.size());
  };
  // Holds only the first clear. The run's own clear is answered in the usual way.
  fb.once("POST", "/desktop/video/analysis/clear", held);
  blockAnnotation();
  startOk("pc", film("film1800.mp4"));  // answered while the clear is held
  // No report may come while the first clear is open, which shows that the run waits for its
  // answer.
  EXPECT_TRUE(withStatus("running").empty());
  *release = true;
  ASSERT_TRUE(waitForStatus("running"));
  EXPECT_EQ(fb.requestsTo("/desktop/video/analysis/clear").size(), 2u);
  PauseChunkedAnalysis(app, "pc");
  ASSERT_TRUE(waitForEnd("pc"));
}

// The time decides where a resume begins, not the stored index: 1200 s is piece 2, whether the
// state says 4 or 0.
TEST_F(ChunkedRunTest, ResumePoints) {
  const struct {
    json state;
    int first;
    std::vector<int> pieces;
  } cases[] = {
      {{{"currentIndex", 4}, {"nextStartSec", 1200}}, 2, {2, 3}},
      {{{"currentIndex", 0}, {"nextStartSec", 1200}}, 2, {2, 3}},
      {{{"currentIndex", 2}, {"nextStartSec", 99999}}, 2, {}},  // clamped to the end: nothing left
      {{{"currentIndex", 3}, {"nextStartSec", 1800.4}}, 3, {}},
  };
  for (const auto& c : cases) {
    sink->clear();
    // The reset comes before the seed, since it would wipe a state stored earlier.
    svc().reset();
    svc().seedState("pr", c.state);
    startOk("pr", film("film1800.mp4"), false);
    ASSERT_TRUE(waitForEnd("pr")) << c.state.dump();
    EXPECT_EQ(withStatus("running").at(0)["current"], c.first) << c.state.dump();
    EXPECT_EQ(committed(), c.pieces) << c.state.dump();
    EXPECT_EQ(endEvent("pr")["done"], true) << c.state.dump();
    if (c.pieces.empty()) {
      // With nothing left to analyse the run ends as done at the film's full length, also when 0.3
      // s were still open as in the last case, and the index stays as it was.
      EXPECT_EQ(stateOf(history("pr").back()), (json{{"status", "done"}, {"currentIndex", c.first}, {"nextStartSec", 1800.7}}));
    }
  }
  // Recalibrate failing falls back to the stored state; both failing ends the run at once.
  sink->clear();
  svc().reset();
  svc().setRecalibrateFails(true);
  // Index and time disagree on purpose: the run has to begin at piece 0, because the time is 0.
  svc().seedState("pr", {{"currentIndex", 3}, {"nextStartSec", 0}});
  blockAnnotation();
  startOk("pr", film("film1800.mp4"), false);
  ASSERT_TRUE(waitForStatus("running"));
  EXPECT_EQ(withStatus("running").at(0)["current"], 0);
  PauseChunkedAnalysis(app, "pr");
  ASSERT_TRUE(waitForEnd("pr"));
  sink->clear();
  // Recalibrating still fails from above, so with this one refused answer the run has no source
  // for its resume point. It must not fall back to zero.
  fb.once("GET", "/desktop/chunkedState/get", Reply::fail("down", 500, 500));
  startOk("pr", film("film1800.mp4"), false);
  ASSERT_TRUE(waitForEnd("pr"));
  EXPECT_EQ(endEvent("pr")["error"],
            "无法获取视频识别进度（recalibrate 与 chunkedState 均失败: 后端状态接口异常），请检查网络后重试");
}

// Twenty runs with random answer delays and a pause at a random moment: pieces are committed in
// ascending order, none twice, and the stored resume point is the end of the last one committed.
TEST_F(ChunkedRunTest, StressPausesAtRandomMoments) {
  // The fixed seed repeats the same delays and pause moments, though the threads still interleave
  // differently from one time to the next.
  std::mt19937 gen(12345);
  for (int run = 0; run < 20; ++run) {
    sink->clear();
    svc().reset();
    std::uniform_int_distribution<int> answerDelay(0, 400);
    std::vector<int> delays;
    for (int i = 0; i < 4; ++i) delays.push_back(answerDelay(gen));
    svc().onAnalyze([delays](const std::string&, int seg) { std::this_thread::sleep_for(std::chrono::milliseconds(delays[seg % 4])); });
    const std::string code = "ps";
    // Even runs start fresh and odd ones resume, each on a back end that was just reset.
    startOk(code, film("film1800.mp4"), run % 2 == 0);
    // Up to 3 s, so the pause may come before the first commit or in the middle of the film. The
    // checks below have to hold with no piece committed too.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 3000)(gen)));
    PauseChunkedAnalysis(app, code);
    ASSERT_TRUE(waitForEnd(code)) << run;
    const auto done = committed();
    // Strictly less covers both rules: ascending order, and no piece twice.
    for (std::size_t i = 1; i < done.size(); ++i) EXPECT_LT(done[i - 1], done[i]) << run;
    double lastEnd = -1;
    std::vector<int> stored;
    // A commit stores a running state with the index of the piece after it, so one less gives the
    // piece itself. The list has to match the reports exactly.
    for (const auto& h : history(code))
      if (h["status"] == "running") stored.push_back(h["currentIndex"].get<int>() - 1);
    EXPECT_EQ(stored, done) << run;
    auto h = history(code);
    ASSERT_FALSE(h.empty());
    // The end of the last committed piece, cut to the film's length: piece 1 gives 1200, piece 3
    // gives 1800.7 and not 2400. The -1 from above stays when nothing was committed.
    if (!done.empty()) lastEnd = std::min(1800.7, (done.back() + 1) * 600.0);
    const json st = svc().state(code);
    if (lastEnd >= 0) {
      EXPECT_DOUBLE_EQ(st["nextStartSec"].get<double>(), lastEnd) << run;
    }
    EXPECT_TRUE(liveChildren().empty()) << run;
  }
}

// ---- one piece ----

TEST_F(ChunkedRunTest, PieceShiftsRelativeTimesOnly) {
  codes.clear();
  const auto dir = projectDirOf("pp") / "chunk";
  std::filesystem::create_directories(dir);
  const BeneathPath opened = chunkDirOf("pp").value();
  // The piece starts at 1200 s. A time of 1250 s lies beyond that start, so it is taken as already
  // absolute and kept; 5 s lies before it, so it is relative and becomes 1205 s.
  const struct {
    const char* first;
    const char* expected;
  } cases[] = {{"00:20:50.000", "00:20:50.000"}, {"00:00:05.000", "00:20:05.000"}};
  for (const auto& c : cases) {
    sink->clear();
    svc().setDefaultAnalysis(json{{"scenes", {{{"start_time", c.first}, {"end_time", "00:20:59.000"}}}}}.dump());
    std::filesystem::remove(dir / "chunk_002_raw.mp4");  // the worker cuts it again
    // The release callback has to be called exactly once for a piece, whether or not the piece is
    // analysed. The counter would show a missing call as well as a second one.
    int released = 0;
    PieceJob job{film("film1800.mp4"), "pp", "tok", fb.url(), 1200, 1210, 2, opened};
    // Called directly, without a run around it. The events go to the same sink so that withStatus
    // can read them.
    auto r = processSegmentParallel(app, background(), job, [&](json p) { sink->emit("chunked-analysis-progress", p); },
                                    [&] { ++released; });
    EXPECT_EQ(released, 1);
    ASSERT_TRUE(r.Error.empty()) << r.Error;
    EXPECT_EQ(r.Scenes[0]["start_time"], c.expected);
    EXPECT_EQ(r.Parsed["scenes"][0]["start_time"], c.expected);
    auto ex = withStatus("exporting");
    ASSERT_EQ(ex.size(), 1u);
    // The worker handles one piece and reports no overall progress when it cuts a clip itself.
    EXPECT_FALSE(ex[0].contains("progress"));
    EXPECT_EQ(ex[0]["message"], "第 3 段导出子段1: 00:20:00.000 - 00:20:10.000");
  }
  int released = 0;
  // At 0.7 s the piece is too short to analyse. It comes back without an error, with null scenes
  // for the event and an empty list in the parsed result.
  PieceJob tiny{film("film1800.mp4"), "pp", "tok", fb.url(), 1800, 1800.7, 3, opened};
  auto r = processSegmentParallel(app, background(), tiny, [](json) {}, [&] { ++released; });
  EXPECT_EQ(released, 1);
  EXPECT_TRUE(r.Error.empty());
  EXPECT_TRUE(r.Scenes.is_null());
  EXPECT_EQ(r.Parsed, (json{{"scenes", json::array()}}));
}

}  // namespace
}  // namespace q::testing
