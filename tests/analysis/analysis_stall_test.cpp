// The operations the page awaits against a back end that stalls (no answer at all, or the headers
// and then nothing): each answers within a few seconds, and what waits on the back end ends at
// its limit with a message that says the back end did not answer. The limits are shortened here
// (to a quarter second: shorter, a route that does answer can miss it on a loaded machine), so the
// bound on the answer is many times what the waits may take.
#include <functional>

#include "analysis/chunk_export.h"
#include "analysis/control.h"
#include "analysis/segment.h"
#include "core/files.h"
#include "media/limits.h"
#include "media/segment_split.h"
#include "shell/projects.h"
#include "tests/analysis/analysis_support.h"

namespace q::testing {
namespace {

namespace fs = std::filesystem;
using fake::Reply;

constexpr auto kLimit = 250ms;  // every back-end wait of these tests but the piece upload
constexpr auto kAnswerBound = 5s;
const std::string kSilent = "超过 0.25 秒无响应";

// The routes these operations use.
const std::vector<std::pair<std::string, std::string>> kRoutes = {
    {"POST", "/desktop/video/analysis/clear"},  {"POST", "/desktop/chunkedState/set"},
    {"GET", "/desktop/chunkedState/get"},       {"POST", "/desktop/chunkedState/recalibrate"},
    {"POST", "/desktop/video/oss-upload-token"}, {"POST", "/desktop/video/analyze"},
    {"POST", "/desktop/video/analysis/save"},   {"POST", "/desktop/video/analysis/saveViolation"},
    {"GET", "/desktop/video/analysis/segments"}, {"GET", "/desktop/project/setting"},
    {"GET", "/desktop/project/detail"},
};

// No answer at all, or `first` (may be empty: the headers alone) and then nothing.
Reply stalled(bool headers, const std::string& type = "application/json", const std::string& first = "") {
  Reply r;
  if (!headers) {
    r.stall = true;
    return r;
  }
  r.contentType = type;
  r.producer = [first](const Reply::Write& write, const Reply::Wait& wait) {
    if (!first.empty() && !write(first.data(), first.size())) return false;
    while (wait(20)) {
    }
    return false;
  };
  return r;
}

class StallTest;

struct StallCase {
  const char* name;
  // Only this route stalls (the others answer as the service does); empty: every route.
  std::string onlyPath;
  std::function<void(StallTest&)> prepare;
  // Calls the operation and answers its answer.
  std::function<std::string(StallTest&)> call;
  // Waits for the job behind the answer to end and answers all it told (the answer's own text
  // when there is no job).
  std::function<std::string(StallTest&, const std::string& answer)> end;
  // The clear message: in what end() answered, for either kind of stall; `streamed`: for the
  // headers-then-nothing kind when it differs.
  std::string says, streamed = "";
  // What the stalling answer sends before it goes silent (the headers alone when empty).
  std::string first = "";
};

void PrintTo(const StallCase& c, std::ostream* os) { *os << c.name; }

class StallTest : public AnalysisTest, public ::testing::WithParamInterface<StallCase> {
 public:
  using AnalysisTest::app;
  using AnalysisTest::codes;
  using AnalysisTest::fb;
  using AnalysisTest::sink;
  using AnalysisTest::svc;
  using AnalysisTest::waitForEnd;

  void SetUp() override {
    AnalysisTest::SetUp();
    savedMedia = mediaLimits();
    savedCall = kBackendCallTimeout;
    AnalysisLimits& l = analysisLimits();
    l.tokenRequest = l.analyzeRequest = l.clearRequest = l.saveRequest = l.lookupRequest = kLimit;
    // the upload goes to the storage stand-in, which never stalls here: only its own pace counts
    l.upload = 60s;
    mediaLimits().backendLookup = kLimit;
    kBackendCallTimeout = kLimit;
  }
  void TearDown() override {
    AnalysisTest::TearDown();
    kBackendCallTimeout = savedCall;
    mediaLimits() = savedMedia;
  }
  std::string events(const std::string& name) const {
    std::string out;
    for (const auto& e : sink->dataOf(name)) out += e.dump();
    return out;
  }
  void piece(const std::string& code) {
    const fs::path dir = projectDirOf(code) / "chunk";
    fs::create_directories(dir);
    fs::copy_file(film("clip30.mp4"), dir / "chunk_000.mp4", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(writeFile(dir / "chunk_000.annotated", "0", 0644).ok());
  }

  MediaLimits savedMedia;
  std::chrono::milliseconds savedCall{0};
};

std::string answerOnly(StallTest&, const std::string& answer) { return answer; }

const StallCase kCases[] = {
    {"StartChunkedAnalysis", "", nullptr,
     [](StallTest& t) {
       t.codes.push_back("s1");
       return StartChunkedAnalysis(t.app, film("clip30.mp4"), "s1", "tok", t.fb.url());
     },
     [](StallTest& t, const std::string&) {
       EXPECT_TRUE(t.waitForEnd("s1", 60s));
       return t.events("chunked-analysis-progress");
     },
     // Each piece fails on its exchange; the clears and state writes are told and passed.
     "获取OSS上传令牌失败: " + kSilent},
    {"ClearChunkedAnalysisData", "", nullptr,
     [](StallTest& t) { return ClearChunkedAnalysisData(t.app, "s1", "tok", t.fb.url()); },
     [](StallTest& t, const std::string& answer) {
       EXPECT_TRUE(waitForAnalysisIdle(t.app, "s1", 60s));  // the clear's own thread ended
       EXPECT_EQ(t.fb.requestsTo("/desktop/video/analysis/clear").size(), 1u);
       return answer;
     },
     R"("success":true)"},
    {"DetectScenesInSegment", "", nullptr, [](StallTest& t) { return DetectScenesInSegment("s1", 0, "tok", t.fb.url()); },
     answerOnly, "获取原始视频路径失败: " + kSilent},
    {"AnalyzeSegmentVideo/CutAgain", "", nullptr,
     [](StallTest& t) { return AnalyzeSegmentVideo(t.app, "s1", 0, "tok", t.fb.url()); },
     [](StallTest& t, const std::string& answer) {
       EXPECT_NE(t.events("segment-analysis-progress").find(R"("stage":"done")"), std::string::npos);
       return answer;
     },
     "获取原始视频路径失败: " + kSilent},
    {"AnalyzeSegmentVideo/Piece", "", [](StallTest& t) { t.piece("s1"); },
     [](StallTest& t) { return AnalyzeSegmentVideo(t.app, "s1", 0, "tok", t.fb.url()); },
     [](StallTest& t, const std::string& answer) {
       EXPECT_NE(t.events("segment-analysis-progress").find(R"("stage":"done")"), std::string::npos);
       return answer;
     },
     "获取OSS上传令牌失败: " + kSilent},
    {"AnalyzeSegmentVideo/Stream", "/desktop/video/analyze", [](StallTest& t) { t.piece("s1"); },
     [](StallTest& t) { return AnalyzeSegmentVideo(t.app, "s1", 0, "tok", t.fb.url()); }, answerOnly,
     // A stream that sent a first piece of the analysis and then nothing ends at its limit, as
     // a cut stream, and says why.
     "分析请求失败: " + kSilent, "SSE流异常终止且", "event: delta\ndata: {\"text\":\"{\"}\n\n"},
    {"ExportVideoChunks", "", nullptr,
     [](StallTest& t) { return ExportVideoChunks(t.app, film("clip30.mp4"), "s1", "tok", t.fb.url()); }, answerOnly,
     "获取段落数据失败: " + kSilent},
};

TEST_P(StallTest, AnswersSoonAndEndsWithAClearMessage) {
  const StallCase& c = GetParam();
  for (const bool headers : {false, true}) {
    SCOPED_TRACE(headers ? "headers, then nothing" : "no answer");
    fb.reset();
    sink->clear();
    svc().seedProject("s1", {{"video_path", film("clip30.mp4")},
                             {"segments", json::array({{{"index", 0}, {"start_time", "00:00:00.000"},
                                                        {"end_time", "00:00:04.000"}}})}});
    for (const auto& [method, path] : kRoutes) {
      if (!c.onlyPath.empty() && path != c.onlyPath) continue;
      fb.on(method, path,
            stalled(headers, path == "/desktop/video/analyze" ? "text/event-stream" : "application/json", c.first));
    }
    if (c.prepare) c.prepare(*this);
    const auto t0 = std::chrono::steady_clock::now();
    const std::string answer = c.call(*this);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, kAnswerBound) << answer;
    const std::string told = c.end(*this, answer);
    const std::string& says = headers && !c.streamed.empty() ? c.streamed : c.says;
    EXPECT_NE(told.find(says), std::string::npos) << told;
    if (headers && !c.streamed.empty()) {
      EXPECT_NE(told.find(kSilent + "）"), std::string::npos) << told;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ops, StallTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StallCase>& i) {
                           std::string n = i.param.name;
                           for (char& ch : n)
                             if (ch == '/') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace q::testing
