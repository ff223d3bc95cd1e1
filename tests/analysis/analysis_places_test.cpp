// Every operation of the analysis and media subsystems that writes or deletes in a project
// folder, against the two ways out of it: the folder handed over as "<projects>/abc/link/.."
// (or, for the operations that take a code, "abc" with its folder linked outside) is refused and
// nothing outside changes; and while a thread swaps the folder the operation writes in for a link
// to outside and back, many rounds of it write and delete nothing outside.
#include <functional>
#include <future>

#include "analysis/chunk_export.h"
#include "analysis/control.h"
#include "analysis/mosaic_ops.h"
#include "analysis/segment.h"
#include "core/files.h"
#include "core/job_slot.h"
#include "media/limits.h"
#include "media/proxy.h"
#include "media/segment_split.h"
#include "media/shots.h"
#include "shell/projects.h"
#include "tests/analysis/analysis_support.h"
#include "tests/support/link_swap.h"

namespace q::testing {
namespace {

namespace fs = std::filesystem;
using fake::Reply;
using testing_support::FolderSwapper;
using testing_support::linkThenClimb;
using testing_support::OutsideWatch;

std::string mediaFixture(const std::string& name) { return (fs::path(QUIMBREL_MEDIA_FIXTURES) / name).string(); }

class PlacesTest;

struct PlaceOp {
  const char* name;
  const char* folder;  // where it writes, below the project folder ("": the project folder itself)
  bool byFolder;       // handed a project folder (else a project code)
  // Runs the operation to its end on `project` (the code or the folder) and answers all it told.
  std::function<std::string(PlacesTest&, const std::string& project)> call;
  // What it told when it got through and did its work (a round may meet the link and be refused).
  const char* worked;
  // Before the rounds of a project: what the operation finds there.
  std::function<void(PlacesTest&, const std::string& code)> prepare = nullptr;
};

// The cases by name in the test's output.
void PrintTo(const PlaceOp& op, std::ostream* os) { *os << op.name; }

class PlacesTest : public AnalysisTest, public ::testing::WithParamInterface<PlaceOp> {
 public:
  using AnalysisTest::app;
  using AnalysisTest::fb;
  using AnalysisTest::installScenedetect;
  using AnalysisTest::svc;
  void SetUp() override {
    AnalysisTest::SetUp();
    savedMedia = mediaLimits();
    mediaLimits().cancelWait = 20ms;
  }
  void TearDown() override {
    mediaLimits() = savedMedia;
    AnalysisTest::TearDown();
  }
  void seed(const std::string& code) {
    svc().seedProject(code,
                      {{"video_path", film("clip30.mp4")},
                       {"segments", json::array({{{"index", 0}, {"start_time", "00:00:00.000"},
                                                  {"end_time", "00:00:04.000"}}})},
                       {"scenes", json::array({{{"segmentIndex", 0},
                                                {"localSceneIndex", 0},
                                                {"start_time", "00:00:00.000"},
                                                {"end_time", "00:00:02.000"},
                                                {"plot", ""}}})}});
  }
  // The events of one kind as text.
  std::string told(const std::string& event) const {
    std::string out;
    for (const auto& e : sink->dataOf(event)) out += e.dump();
    return out;
  }
  std::string run(const std::string& code) {
    if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
    std::string out = StartChunkedAnalysis(app, film("clip30.mp4"), code, "tok", fb.url());
    EXPECT_TRUE(waitForEnd(code)) << code;
    return out + told("chunked-analysis-progress");
  }
  std::string exportChunks(const std::string& code) {
    std::string out = ExportVideoChunks(app, film("clip30.mp4"), code, "tok", fb.url());
    if (json::parse(out)["success"] == true) {
      EXPECT_TRUE(sink->waitFor(
          "chunk-export-progress", [](const json& e) { return e.contains("done") || e.contains("cancelled"); }, 60s));
    }
    return out + told("chunk-export-progress");
  }
  std::string proxyThenCancel(const std::string& dir) {
    auto job = std::async(std::launch::async, [&] { return GenerateProxyVideo(app, mediaFixture("wide804.mov"), dir, "x"); });
    // The cancel finds the encode running (and deletes its file) or finds it done.
    for (int i = 0; i < 2000 && runningJobs(app.media.proxy) == 0 &&
                    job.wait_for(0ms) != std::future_status::ready;
         ++i)
      std::this_thread::sleep_for(1ms);
    CancelProxyVideo(app);
    return job.get();
  }

  MediaLimits savedMedia;
};

const PlaceOp kOps[] = {
    {"ChunkedRun", "chunk", false, [](PlacesTest& t, const std::string& c) { return t.run(c); }, R"("chunk_done")"},
    {"ChunkedRunRejectedPiece", "chunk", false,
     [](PlacesTest& t, const std::string& c) {
       // The piece is rejected and re-split into the detector's scenes, each cut and analysed.
       t.svc().scriptAnalyze(c, 0,
                             Reply::sse({"event: error\ndata: {\"error\":\"内容违规\"}\n\n"}));
       return t.run(c);
     },
     R"("scenedetect_done")", [](PlacesTest& t, const std::string&) { t.installScenedetect("stdout"); }},
    {"AnalyzeSegmentVideo", "chunk", false,
     [](PlacesTest& t, const std::string& c) { return AnalyzeSegmentVideo(t.app, c, 0, "tok", t.fb.url()); },
     R"("success":true)",
     // A piece without its marker: the first round deletes it, then the segment is cut again.
     [](PlacesTest&, const std::string& c) {
       fs::create_directories(projectDirOf(c) / "chunk");
       ASSERT_TRUE(writeFile(projectDirOf(c) / "chunk" / "chunk_000.mp4", "piece", 0644).ok());
     }},
    {"ApplyMosaicAndAnalyze", "chunk", false,
     [](PlacesTest& t, const std::string& c) {
       return ApplyMosaicAndAnalyze(t.app, c, 0, "tok", t.fb.url(),
                                    R"([{"x":0.1,"y":0.1,"w":0.3,"h":0.3,"start_sec":0,"end_sec":2}])");
     },
     R"("success":true)"},
    {"ApplyMosaicAndAnalyzeScenes", "chunk", false,
     [](PlacesTest& t, const std::string& c) { return ApplyMosaicAndAnalyzeScenes(t.app, c, 0, "tok", t.fb.url(), "[]"); },
     R"("success":true,"violating_scenes":[])"},
    {"ExportVideoChunks", "chunk", false, [](PlacesTest& t, const std::string& c) { return t.exportChunks(c); },
     R"("file":"chunk_000.mp4")"},
    {"DetectScenesInSegment", "chunk", false,
     [](PlacesTest& t, const std::string& c) { return DetectScenesInSegment(c, 0, "tok", t.fb.url()); },
     R"("success":true)"},
    {"GenerateProxyVideo", "proxy", true,
     [](PlacesTest& t, const std::string& d) { return GenerateProxyVideo(t.app, mediaFixture("wide804.mov"), d, "x"); },
     R"("success":true)"},
    {"CancelProxyVideo", "proxy", true, [](PlacesTest& t, const std::string& d) { return t.proxyThenCancel(d); },
     R"("cancelled":true)"},
    {"DetectShots", "", true,
     [](PlacesTest& t, const std::string& d) { return DetectShots(t.app, mediaFixture("cuts60.mp4"), d, "x"); },
     "已保存到"},
};

TEST_P(PlacesTest, NothingOutsideTheProjectFolderIsWrittenOrDeleted) {
  const PlaceOp& op = GetParam();
  const std::string sub = *op.folder ? op.folder : "linked";
  seed("abc");
  seed("p1");

  // (a) The link-and-".." folder, or the code whose folder links outside: refused.
  {
    OutsideWatch watch(appDir / "outside-a");
    const std::string climb = linkThenClimb(projectsDir(), sub, watch.dir());
    const std::string refusal = op.byFolder ? std::string("非法的项目目录路径")
                                            : "项目目录中的链接不可使用: " + (projectDirOf("abc") / sub).string();
    sink->clear();
    const std::string text = op.call(*this, op.byFolder ? climb : "abc");
    EXPECT_NE(text.find(refusal), std::string::npos) << text;
    EXPECT_EQ(watch.changes(), "");
  }

  // (b) The folder it writes in swapped for a link to outside and back while it runs, many rounds.
  OutsideWatch watch(appDir / "outside-b");
  const fs::path project = projectDirOf("p1");
  const fs::path folder = *op.folder ? project / op.folder : project;
  fs::create_directories(folder);
  if (op.prepare) op.prepare(*this, "p1");
  int rounds = 0, worked = 0;
  {
    FolderSwapper swapper(folder, watch.dir());
    // Until rounds got through to their work (most meet the link and stop there).
    for (; rounds < 400 && (rounds < 6 || worked < 2); ++rounds) {
      sink->clear();
      const std::string told = op.call(*this, op.byFolder ? project.string() : "p1");
      worked += told.find(op.worked) != std::string::npos;
    }
    swapper.stop();
    EXPECT_GT(swapper.rounds(), 0);
  }
  EXPECT_GE(worked, 2) << rounds << " rounds";
  EXPECT_EQ(watch.changes(), "");
}

INSTANTIATE_TEST_SUITE_P(Ops, PlacesTest, ::testing::ValuesIn(kOps),
                         [](const ::testing::TestParamInfo<PlaceOp>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace q::testing
