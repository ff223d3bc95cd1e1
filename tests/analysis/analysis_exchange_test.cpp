// The analysis exchange, the back end's records and the single-segment routine against the fake
// back end.
#include <openssl/evp.h>

#include "analysis/control.h"
#include "analysis/protocol.h"
#include "analysis/protocol_errors.h"
#include "analysis/segment.h"
#include "analysis/state.h"
#include "core/files.h"
#include "core/http.h"
#include "shell/projects.h"
#include "tests/analysis/analysis_support.h"

namespace q::testing {
namespace {

using fake::Reply;

// Lowercase hex, high half of each byte first: 0xAF becomes "af", and a digest gives 64
// characters.
std::string sha256Hex(const std::string& data) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr);
  static const char* h = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += h[d[i] >> 4];
    out += h[d[i] & 15];
  }
  return out;
}

// Fixture with a tenant code in the config and a clip on disk. once() makes a single exchange,
// without the retries that the segment routine adds on top.
class AnalyzeExchangeTest : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    writeConfig(R"({"tenant_code":"t9"})");
    clip = appDir / "clip.mp4";
    content.assign(200000, '\0');
    // The pattern runs 0, 7, 14 and so on to 252, then 6, and repeats only after 253 bytes. That
    // length doesn't line up with power-of-two buffers, so a lost or swapped block changes the
    // hash.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 253);
    ASSERT_TRUE(writeFile(clip, content, 0644).ok());
  }
  Result<std::string> once(int attempt = 0, bool annotated = false) {
    AnalyzeFlowArgs a;
    a.clipPath = clip.string();
    // The extra slashes are deliberate: requests must still arrive under the plain paths that the
    // tests look up.
    a.apiBase = fb.url() + "//";
    a.token = "tok";
    a.projectCode = "p1";
    a.segmentIndex = 3;
    a.projectDir = (appDir / "projects" / "p1").string();
    a.attempt = attempt;
    a.faceAnnotated = annotated;
    return runAnalyzeFlowOnce(app, a, background());
  }
  std::filesystem::path clip;
  std::string content;
};

TEST_F(AnalyzeExchangeTest, UploadIsChunkedAndBare) {
  // Answers only when the folder contains "p1", so the role_names check below also proves that
  // projectDir reached the callback.
  app.analysis.callees.buildRoleNamesText = [](const std::string& dir) {
    return dir.find("p1") != std::string::npos ? std::string("- A1B2 = 张三") : std::string();
  };
  auto r = once(0, true);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, fake::AnalysisService::defaultAnalysis());

  // at(0) throws if no such request was made, so a missing call fails the test as well.
  auto token = fb.requestsTo("/desktop/video/oss-upload-token").at(0);
  EXPECT_EQ(token.header("Authorization"), "Bearer tok");
  EXPECT_EQ(token.header("X-Tenant-Code"), "t9");
  EXPECT_EQ(token.bodyJson(), (json{{"project_code", "p1"}, {"segment_index", 3}}));

  auto puts = svc().puts();
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].length, content.size());
  EXPECT_EQ(puts[0].sha256, sha256Hex(content));
  // The upload must not carry the back end's token or tenant code, though the token request and
  // the analyze request do. A content-length next to chunked encoding would be wrong too.
  EXPECT_EQ(puts[0].headers.count("authorization"), 0u);
  EXPECT_EQ(puts[0].headers.count("x-tenant-code"), 0u);
  EXPECT_EQ(puts[0].headers.count("content-length"), 0u);
  EXPECT_EQ(puts[0].headers["transfer-encoding"], "chunked");

  auto analyze = fb.requestsTo("/desktop/video/analyze").at(0);
  EXPECT_EQ(analyze.header("X-Tenant-Code"), "t9");
  const json body = analyze.bodyJson();
  EXPECT_EQ(body["role_names"], "- A1B2 = 张三");
  EXPECT_EQ(body["face_annotated"], true);
  EXPECT_EQ(body["stream"], true);
  // Key and address must be those of the object just uploaded, which ties the analysis to this
  // very clip.
  EXPECT_EQ(body["object_key"], puts[0].key);
  EXPECT_EQ(body["file_url"], fb.url() + "/oss/" + puts[0].key);

  auto seg = sink->dataOf("segment-analysis-progress");
  ASSERT_EQ(seg.size(), 2u);
  EXPECT_EQ(seg[0], (json{{"segmentIndex", 3}, {"stage", "uploading"}, {"message", "上传视频到OSS"}, {"progress", 20}}));
  EXPECT_EQ(seg[1], (json{{"segmentIndex", 3}, {"stage", "analyzing"}, {"message", "AI识别中"}, {"progress", 25}}));
  // The deltas joined in order must equal the returned text, so none may be lost, repeated or out
  // of place.
  std::string joined;
  for (const auto& e : withStatus("analyzing_delta")) {
    EXPECT_EQ(e["code"], "p1");
    EXPECT_EQ(e["segmentIndex"], 3);
    joined += e["delta"].get<std::string>();
  }
  EXPECT_EQ(joined, fake::AnalysisService::defaultAnalysis());
}

// Scripts one bad reply at a time and checks which step's message and which error kind come out.
// The callers act on the kind, so the wording alone wouldn't be enough.
TEST_F(AnalyzeExchangeTest, StepFailures) {
  // The same body is played at two steps: code 4023 is an ordinary failure when asking for the
  // upload token, but InsufficientTokens when it answers the analysis.
  const std::string credit = R"({"code":4023,"success":false,"message":"余额不足","data":null})";
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string message;
    // Generic stands for "not checked": the loop compares the kind only for cases that name
    // another one.
    ErrorKind kind = ErrorKind::Generic;
  };
  Reply plain;
  plain.body = credit;
  Reply truncated = Reply::envelope({{"analysis", "{\"scenes\":["}});
  const std::vector<Case> cases = {
      {"token status", [&] { fb.once("POST", "/desktop/video/oss-upload-token", Reply::fail("x", 500, 500)); },
       "获取OSS上传令牌 失败: HTTP 500, body: " + Reply::fail("x", 500, 500).body, ErrorKind::HttpStatus},
      {"token credit is ordinary", [&] { fb.once("POST", "/desktop/video/oss-upload-token", plain); },
       "获取OSS上传令牌失败: 余额不足"},
      {"analyze credit", [&] { svc().scriptAnalyze("p1", 3, plain); }, "Tokens余额不足: 余额不足",
       ErrorKind::InsufficientTokens},
      {"analyze failure", [&] { svc().scriptAnalyze("p1", 3, Reply::fail("模型忙", 500)); }, "分析失败: 模型忙"},
      {"analyze status", [&] { svc().scriptAnalyze("p1", 3, Reply::fail("bad", 400, 400)); },
       "分析请求 失败: HTTP 400, body: " + Reply::fail("bad", 400, 400).body, ErrorKind::HttpStatus},
      {"analyze not json",
       [&] {
         Reply r;
         r.body = "<html>";
         r.contentType = "text/html";
         svc().scriptAnalyze("p1", 3, r);
       },
       "解析分析响应失败: "},
  };
  for (const auto& c : cases) {
    c.script();
    auto r = once();
    ASSERT_FALSE(r.ok()) << c.name;
    // Only the beginning is compared, because the case that isn't JSON goes on with the parser's
    // own wording.
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << c.name << ": " << r.error().message();
    if (c.kind != ErrorKind::Generic) {
      EXPECT_TRUE(r.error().is(c.kind)) << c.name;
    }
  }
  // A plain answer with a truncated analysis is a success here; parsing finds the fault later.
  svc().scriptAnalyze("p1", 3, truncated);
  auto r = once();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "{\"scenes\":[");

  // Removed last, since the exchanges above still had to upload the clip.
  std::filesystem::remove(clip);
  auto missing = once();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("无法读取视频文件: ", 0), 0u);
}

TEST_F(AnalyzeExchangeTest, CancelEndsTheStreamWithTheContextsError) {
  Reply slow = Reply::sse({"event: delta\ndata: {\"text\":\"{\"}\n\n"});
  // The closing event is held back, so the stream is still open when the cancel arrives. Without
  // it the call could finish normally and the test would prove nothing.
  slow.chunks.push_back({"event: done\ndata: {\"analysis\":\"{}\"}\n\n", 20000});
  svc().scriptAnalyze("p1", 3, slow);
  auto [ctx, cancel] = withCancel(background());
  // Cancels from a second thread once the first progress event is heard, so the call is already
  // under way. The wait has a limit of its own, which keeps join from hanging if no event comes.
  std::thread t([&, c = cancel] {
    sink->waitFor("chunked-analysis-progress", [](const json&) { return true; }, 10s);
    c();
  });
  // Filled by position, so a field added in the middle of AnalyzeFlowArgs would shift these
  // values. The token and the project folder are empty here.
  AnalyzeFlowArgs a{clip.string(), clip.string(), fb.url(), "", "p1", 3, "", 0, false};
  const auto started = std::chrono::steady_clock::now();
  auto r = runAnalyzeFlowOnce(app, a, ctx);
  t.join();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // A cancel must not look like a passing network fault, or retrying code would start the work
  // again after the user stopped it.
  EXPECT_FALSE(isTransientNetError(&r.error()));
}

// ---- the back end's records ----

TEST_F(AnalyzeExchangeTest, StateReadsAndWrites) {
  // The field types are mixed on purpose: 3.9 is cut to 3, the text "4" counts as 0 and the absent
  // totals become 0, while nextStartSec keeps its fraction.
  fb.once("GET", "/desktop/chunkedState/get",
          Reply::envelope({{"status", "paused"}, {"nextStartSec", 1200.5}, {"currentIndex", 3.9}, {"sceneCount", "4"}}));
  // The space in "p 1" checks that the code is escaped in the query and arrives unchanged.
  json st = chunkedStateGet(fb.url(), "tok", "p 1");
  EXPECT_EQ(st, (json{{"success", true}, {"status", "paused"}, {"nextStartSec", 1200.5}, {"currentIndex", 3},
                      {"totalSegments", 0}, {"sceneCount", 0}, {"segmentCount", 0}}));
  EXPECT_EQ(fb.requestsTo("/desktop/chunkedState/get").at(0).queryValue("project_code"), "p 1");
  // A number sent as text isn't converted: it reads as 0.0, not 1200.5.
  fb.once("GET", "/desktop/chunkedState/get", Reply::envelope({{"nextStartSec", "1200.5"}}));
  EXPECT_EQ(chunkedStateGet(fb.url(), "tok", "p1")["nextStartSec"], 0.0);
  // A good answer without data is still a success, with blank and zero fields.
  Reply noData;
  noData.body = R"({"code":200,"success":true,"message":"ok"})";
  fb.once("GET", "/desktop/chunkedState/get", noData);
  st = chunkedStateGet(fb.url(), "tok", "p1");
  EXPECT_EQ(st["status"], "");
  EXPECT_EQ(st["currentIndex"], 0);
  // No server is expected on port 1, so this stands for a back end that can't be reached.
  EXPECT_EQ(chunkedStateGet("http://127.0.0.1:1", "tok", "p1")["success"], false);
  Reply deep;
  // Well-formed JSON, but 5000 arrays deep. It must come back as a parse error and must not
  // exhaust the stack.
  deep.body = R"({"success":true,"data":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  fb.once("GET", "/desktop/chunkedState/get", deep);
  st = chunkedStateGet(fb.url(), "tok", "p1");
  EXPECT_EQ(st["success"], false);
  EXPECT_EQ(st["error"].get<std::string>().rfind("parse response: ", 0), 0u);

  // An empty server message must still leave readable text, here "unknown error".
  fb.once("POST", "/desktop/chunkedState/set", Reply::fail("", 500));
  Status set = chunkedStateSet(fb.url(), "tok", "p1", "running", 2, 1200, 0, 0, 0);
  EXPECT_EQ(set.error().message(), "save state failed: unknown error");
  ASSERT_TRUE(chunkedStateSet(fb.url(), "tok", "p1", "running", 2, 1200.5, 0, 0, 0).ok());
  EXPECT_EQ(svc().stateHistory("p1").back(),
            (json{{"project_code", "p1"}, {"status", "running"}, {"currentIndex", 2}, {"nextStartSec", 1200.5},
                  {"totalSegments", 0}, {"sceneCount", 0}, {"segmentCount", 0}}));

  // A chunk length of 0 means none given: the key is left out of the body altogether, while 600
  // below is sent.
  ASSERT_TRUE(chunkedStateRecalibrate(fb.url(), "tok", "p1", 0).has_value());
  EXPECT_EQ(fb.requestsTo("/desktop/chunkedState/recalibrate").back().bodyJson(), (json{{"project_code", "p1"}}));
  auto rc = chunkedStateRecalibrate(fb.url(), "tok", "p1", 600);
  ASSERT_TRUE(rc.has_value());
  EXPECT_EQ((*rc)["currentIndex"], 2);
  EXPECT_EQ(fb.requestsTo("/desktop/chunkedState/recalibrate").back().bodyJson()["chunkSeconds"], 600);
  // Failure is an empty optional here, with no error text to go with it.
  svc().setRecalibrateFails(true);
  EXPECT_FALSE(chunkedStateRecalibrate(fb.url(), "tok", "p1", 600).has_value());
}

TEST_F(AnalyzeExchangeTest, ResultRecords) {
  // The angle brackets in the summary are there for the escaping check below.
  const json result = {{"scenes", {{{"start_time", "00:00:01.000"}, {"end_time", "00:00:02.000"}}}}, {"summary", "<s>"}};
  ASSERT_TRUE(saveSegmentAnalysis(fb.url(), "tok", "p1", 4, result, false).ok());
  auto save = fb.requestsTo("/desktop/video/analysis/save").at(0);
  EXPECT_EQ(save.bodyJson(), (json{{"project_code", "p1"}, {"segment_id", 4}, {"segment_index", 4}, {"result", result},
                                   {"violation", false}}));
  EXPECT_EQ(save.body.find('<'), std::string::npos);  // the standard escaped form
  EXPECT_EQ(save.header("X-Tenant-Code"), "t9");

  fb.once("POST", "/desktop/video/analysis/save", Reply::fail("boom", 500, 500));
  // On a bad HTTP status the error quotes the whole reply body, not just its message.
  Status failed = saveSegmentAnalysis(fb.url(), "tok", "p1", 4, result, false);
  EXPECT_EQ(failed.error().message(), "保存分析结果失败: " + Reply::fail("boom", 500, 500).body);

  // Two empty arguments are under test: without a token there is no Authorization header, and
  // without a context the violation_context key is missing from the body.
  ASSERT_TRUE(saveViolationAnalysis(fb.url(), "", "p1", 2, "raw", "第3段子段1命中违规", "00:20:00.000", "00:30:00.000", "")
                  .ok());
  auto v = fb.requestsTo("/desktop/video/analysis/saveViolation").at(0);
  EXPECT_FALSE(v.hasHeader("Authorization"));
  EXPECT_EQ(v.bodyJson(), (json{{"project_code", "p1"}, {"segment_id", 2}, {"segment_index", 2},
                                {"error_message", "第3段子段1命中违规"}, {"raw_response", "raw"},
                                {"start_time", "00:20:00.000"}, {"end_time", "00:30:00.000"}}));
  fb.once("POST", "/desktop/video/analysis/saveViolation", Reply::fail("x", 500, 500));
  // The server's 500 doesn't reach the caller: the result is still ok, and the next line shows
  // that the request was sent.
  EXPECT_TRUE(saveViolationAnalysis(fb.url(), "", "p1", 2, "raw", "e", "a", "b", "他说").ok());
  EXPECT_EQ(fb.requestsTo("/desktop/video/analysis/saveViolation").at(1).bodyJson()["violation_context"], "他说");

  fb.once("POST", "/desktop/video/analysis/clear", Reply::fail("locked", 500));
  EXPECT_EQ(clearSegmentAnalysisPhp(fb.url(), "tok", "p1").error().message(), "clear failed: locked");
  // An empty project code is refused. With a code the answer is success even for a server that
  // can't be reached, because it is given before the clearing is done.
  EXPECT_EQ(ClearChunkedAnalysisData(app, "", "tok", fb.url()), R"({"error":"缺少项目标识","success":false})");
  EXPECT_EQ(ClearChunkedAnalysisData(app, "p1", "tok", "http://127.0.0.1:1"), R"({"error":"","success":true})");
  EXPECT_EQ(ClearChunkedAnalysisData(app, "p1", "tok", fb.url()), R"({"error":"","success":true})");
  // The clears follow the answers on their own thread.
  ASSERT_TRUE(waitForAnalysisIdle(app, "p1", 30s));
  // One clear in all: the "locked" answer was scripted, the empty code was refused, and the call
  // to port 1 never came to this server.
  EXPECT_EQ(svc().clears("p1"), 1);
}

// The standalone fake's control route seeds the service and reads it back.
TEST_F(AnalyzeExchangeTest, ControlRouteSeedsAndReads) {
  fb.enableControl(true);
  HttpRequest seed;
  seed.method = "POST";
  seed.url = fb.url() + "/__control/analysis";
  const std::string analysis = R"({"scenes":[{"start_time":"1"}]})";
  json body = json::object();
  // Seeds a saved state and a scripted analysis in one request. Project and segment must match
  // what once() sends, or the default analysis would come back.
  body["states"]["p1"] = {{"status", "paused"}, {"nextStartSec", 600}, {"currentIndex", 1}};
  body["analyze"] = json::array({json{{"project", "p1"}, {"segment", 3}, {"analysis", analysis}}});
  seed.body = body.dump();
  ASSERT_EQ(httpSend(seed)->status, 200);
  EXPECT_EQ(chunkedStateGet(fb.url(), "", "p1")["nextStartSec"], 600.0);
  auto r = once();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, analysis);
  HttpRequest read;
  read.url = fb.url() + "/__control/analysis";
  auto all = json::parse(httpSend(read)->body);
  ASSERT_EQ(all["puts"].size(), 1u);
  // Length and hash show that the control route reports the upload that once() made, not just the
  // seeded values.
  EXPECT_EQ(all["puts"][0]["length"], content.size());
  EXPECT_EQ(all["puts"][0]["sha256"], sha256Hex(content));
  EXPECT_EQ(all["states"]["p1"]["status"], "paused");
}

// ---- one segment: the piece file the run left ----

class SegmentAnalysisTest : public AnalyzeExchangeTest {
 protected:
  // The base SetUp has to run first, as it fills content. The piece is named after segment 3,
  // padded to three digits.
  void SetUp() override {
    AnalyzeExchangeTest::SetUp();
    dir = projectDirOf("p1") / "chunk";
    std::filesystem::create_directories(dir);
    ASSERT_TRUE(writeFile(dir / "chunk_003.mp4", content, 0644).ok());
  }
  // Goes through the whole segment routine, retries included, and parses the JSON text it returns.
  json analyse(const ContextPtr& ctx = background()) {
    return json::parse(analyzeSegmentVideoWithCtx(app, ctx, "p1", 3, "tok", fb.url()));
  }
  std::filesystem::path dir;
};

TEST_F(SegmentAnalysisTest, MarkerDecidesTheFaceFlag) {
  // Surrounding white space is ignored and only "1" sets the flag. An empty marker is still a
  // marker: the analysis runs, with the flag off.
  const struct {
    const char* marker;
    bool annotated;
  } cases[] = {{"1\n", true}, {" 1 ", true}, {"0", false}, {"", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(writeFile(dir / "chunk_003.annotated", c.marker, 0644).ok());
    json r = analyse();
    ASSERT_EQ(r["success"], true) << r.dump();
    EXPECT_EQ(r["data"], fake::AnalysisService::defaultAnalysis());
    EXPECT_EQ(fb.requestsTo("/desktop/video/analyze").back().bodyJson()["face_annotated"], c.annotated) << c.marker;
  }
  std::filesystem::remove(dir / "chunk_003.annotated");
  // No marker at all is another matter than an empty one: the call fails.
  json r = analyse();
  EXPECT_EQ(r["success"], false);
  EXPECT_FALSE(std::filesystem::exists(dir / "chunk_003.mp4"));  // a clip without its marker is dropped
}

TEST_F(SegmentAnalysisTest, RetriesCreditAndCancel) {
  // Without this marker the clip would be dropped and no request would go out.
  ASSERT_TRUE(writeFile(dir / "chunk_003.annotated", "0", 0644).ok());
  std::vector<std::chrono::milliseconds> waits;
  // Replaces the real wait, so the retries take no time and can be counted. Returning true lets
  // the next attempt go ahead.
  analysisLimits().sleep = [&](const ContextPtr&, std::chrono::milliseconds d) {
    waits.push_back(d);
    return true;
  };
  // The two scripted failures are used up in order and the third attempt gets the default answer:
  // three requests with two waits between them.
  svc().scriptAnalyze("p1", 3, Reply::fail("busy", 503, 503));
  svc().scriptAnalyze("p1", 3, Reply::fail("busy", 502, 502));
  json ok = analyse();
  EXPECT_EQ(ok["success"], true) << ok.dump();
  EXPECT_EQ(waits.size(), 2u);
  EXPECT_EQ(fb.requestsTo("/desktop/video/analyze").size(), 3u);

  Reply credit;
  credit.body = R"({"code":4023,"success":false,"message":"没钱了"})";
  svc().scriptAnalyze("p1", 3, credit);
  json c = analyse();
  EXPECT_EQ(c, (json{{"success", false}, {"data", ""}, {"error", "Tokens余额不足: 没钱了"}, {"insufficient_tokens", true}}));
  // Lack of credit isn't retried: the count goes from 3 to 4 and no further.
  EXPECT_EQ(fb.requestsTo("/desktop/video/analyze").size(), 4u);

  auto [ctx, cancel] = withCancel(background());
  // The cancel falls inside the wait. The context is then done, so this returns false, and that
  // must stop the loop.
  analysisLimits().sleep = [c = cancel](const ContextPtr& x, std::chrono::milliseconds) {
    c();
    return !x->done();
  };
  svc().scriptAnalyze("p1", 3, Reply::fail("busy", 503, 503));
  json cancelled = analyse(ctx);
  EXPECT_EQ(cancelled["error"], "已取消");
  EXPECT_EQ(fb.requestsTo("/desktop/video/analyze").size(), 5u);  // no attempt after the wait
}

}  // namespace
}  // namespace q::testing
