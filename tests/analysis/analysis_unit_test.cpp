// The analysis's pure parts: time texts, scene shifts, result unwrapping, the stream reader, the
// error kinds and the retry rule.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "analysis/limits.h"
#include "analysis/protocol_errors.h"
#include "analysis/result_parse.h"
#include "analysis/run.h"
#include "analysis/sse_stream.h"

namespace q {
namespace {

// One parser takes several notations, and the rows fix where one ends and the next begins.
// "01:30:250" is 60 + 30 + 0.25 = 90.25, but "00:01:500" is 60 + 500 = 560. A bare 1500000 is
// taken as milliseconds and gives 1500, while 1000000 stays in seconds. Parts that are no finite
// number count as 0, so "1:nan" is 60.
TEST(FlexibleTime, Forms) {
  const struct {
    const char* text;
    double seconds;
  } cases[] = {
      {"01:30:250", 90.25},  // minutes, seconds, milliseconds
      {"00:01:500", 560},    // first part 0: hours, minutes, seconds
      {"00:10:00.000", 600}, {"1:30", 90},        {"1500000", 1500},   {"1000000", 1000000},
      {"abc", 0},            {"1:2:3:4", 0},      {" 00:00:05.000 ", 5}, {"", 0},
      {"nan", 0},            {"inf", 0},          {"1:nan", 60},       {"01:02:03", 3723},
      {"2:61:100", 7200 + 3660 + 100},  // seconds of 60 or more: not the millisecond form
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(parseFlexibleTime(c.text), c.seconds) << c.text;
}

// A filled start_time wins over start_ms, an empty one lets start_ms through (9000 ms is 9 s), and
// a scene with neither starts at 0. A number in start_time follows the size rule of the bare
// texts: 2000000 becomes 2000, 12.5 stays.
TEST(SceneStart, FirstRuleThatApplies) {
  EXPECT_DOUBLE_EQ(parseAnalysisSceneStart(json{{"start_time", "00:00:05.000"}, {"start_ms", 9000}}), 5);
  EXPECT_DOUBLE_EQ(parseAnalysisSceneStart(json{{"start_time", ""}, {"start_ms", 9000}}), 9);
  EXPECT_DOUBLE_EQ(parseAnalysisSceneStart(json{{"start_time", 2000000}}), 2000);
  EXPECT_DOUBLE_EQ(parseAnalysisSceneStart(json{{"start_time", 12.5}}), 12.5);
  EXPECT_DOUBLE_EQ(parseAnalysisSceneStart(json::object()), 0);
}

TEST(SceneShift, ClipTimesBecomeFilmTimesOnce) {
  json scenes = json::parse(R"([{"start_time":"00:00:05.000","end_time":"00:00:09.500",
    "storyboard":[{"start_time":"00:00:05.000","end_time":"-3"}],
    "subtitles":[{"appear_time":"00:00:06.000"},{"appear_time":"-1"}],"start_ms":5000},
    {"start_time":"00:00:10.000","end_time":"-2"}])");
  // The offset is in seconds: a scene starting at 5 s moves to 605 s, written 00:10:05.000. The
  // scene end "-2" is shifted as well, 600 - 2 = 598 s, while negative times in shots and
  // subtitles are left alone. start_ms is not touched, so after the call it still holds the clip's
  // time.
  adjustSceneSliceAbsoluteTime(scenes, 600);
  EXPECT_EQ(scenes[0]["start_time"], "00:10:05.000");
  EXPECT_EQ(scenes[0]["end_time"], "00:10:09.500");
  EXPECT_EQ(scenes[0]["storyboard"][0]["start_time"], "00:10:05.000");
  EXPECT_EQ(scenes[0]["storyboard"][0]["end_time"], "-3");  // negative shot times stay
  EXPECT_EQ(scenes[0]["subtitles"][0]["appear_time"], "00:10:06.000");
  EXPECT_EQ(scenes[0]["subtitles"][1]["appear_time"], "-1");
  EXPECT_EQ(scenes[1]["end_time"], "00:09:58.000");  // scene ends have no sign test
  EXPECT_EQ(scenes[0]["start_ms"], 5000);
  // Comparing the whole list shows that a second call changes no field at all, so shifting a list
  // twice does no harm.
  const json once = scenes;
  adjustSceneSliceAbsoluteTime(scenes, 600);  // 605 >= 599: already film time
  EXPECT_EQ(scenes, once);

  // 1300 is below 1799, so the comparison used for the second call above does not explain this
  // case; the scene must stay unchanged all the same.
  json late = json::parse(R"([{"start_time":"00:21:40.000"}])");  // 1300 s
  const json lateCopy = late;
  adjustSceneSliceAbsoluteTime(late, 1800);
  EXPECT_EQ(late, lateCopy);
  json zero = json::parse(R"([{"start_time":"00:00:01.000"}])");
  adjustSceneSliceAbsoluteTime(zero, 0);
  EXPECT_EQ(zero[0]["start_time"], "00:00:01.000");
}

// The count is an upper limit: asking for 10 of 3 scenes gives 3, and 0 gives an empty array.
// Changing a nested subtitle in the copy must leave the source as it was, so a shared inner value
// would fail here.
TEST(SceneCopy, FirstNAndIndependent) {
  json scenes = json::parse(R"([{"a":1,"subtitles":[{"content":"x"}]},{"a":2},{"a":3}])");
  json copy = deepCopySceneMapsSubset(scenes, 2);
  ASSERT_EQ(copy.size(), 2u);
  copy[0]["subtitles"][0]["content"] = "y";
  EXPECT_EQ(scenes[0]["subtitles"][0]["content"], "x");
  EXPECT_EQ(deepCopySceneMapsSubset(scenes, 10).size(), 3u);
  EXPECT_TRUE(deepCopySceneMapsSubset(scenes, 0).empty());
  EXPECT_TRUE(deepCopySceneMapsSubset(json::array(), 3).empty());
}

// Wraps data the way the service replies. A std::string passed in becomes a JSON string, so the
// result then sits as encoded text inside the reply and has to be parsed a second time.
json envelope(const json& data) { return {{"success", true}, {"data", data}, {"error", ""}}; }

TEST(ChunkResult, UnwrapsEveryForm) {
  const std::string scenes = R"({"scenes":[{"start_time":"00:00:01.000"}],"summary":"s"})";
  // The same result is wrapped six ways: as an object, as text, as fenced text between prose,
  // under choices, under a nested output, and with the member spelled "sences". That spelling must
  // be accepted too and come out in r.scenes like the others.
  const std::vector<json> forms = {
      envelope(json::parse(scenes)),
      envelope(scenes),
      envelope("Here you go:\n```json\n" + scenes + "\n```\nthanks"),
      envelope(json{{"choices", {{{"message", {{"content", "```JSON " + scenes + "```"}}}}}}}),
      envelope(json{{"result", {{"output", scenes}}}}),  // a text inside the answer object
      envelope(json::parse(R"({"sences":[{"start_time":"00:00:01.000"}],"summary":"s"})")),
  };
  for (const auto& f : forms) {
    auto r = parseChunkAnalysisResult(f.dump());
    ASSERT_FALSE(r.error) << f.dump() << " -> " << r.error->message();
    ASSERT_EQ(r.scenes.size(), 1u) << f.dump();
    EXPECT_EQ(r.scenes[0]["start_time"], "00:00:01.000");
    EXPECT_EQ(r.payload["summary"], "s");
  }
}

// Preferred members are searched first, the others after them, each once.
TEST(ChunkResult, PreferredMembersFirst) {
  // "aaa" stands before "result" both as written and in sorted order, so a search that simply took
  // members in turn would return "other".
  const json mixed = json::parse(R"({"aaa":{"scenes":[{"n":"other"}]},"result":{"scenes":[{"n":"preferred"}]}})");
  auto r = parseChunkAnalysisResult(envelope(mixed).dump());
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.scenes[0]["n"], "preferred");
  // The preferred member exists here but holds no scenes, so the search has to go on to "zzz" and
  // down through its "data".
  const json onlyOther = json::parse(R"({"result":{"x":1},"zzz":{"data":{"scenes":[{"n":"deep"}]}}})");
  r = parseChunkAnalysisResult(envelope(onlyOther).dump());
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.scenes[0]["n"], "deep");
}

TEST(ChunkResult, Failures) {
  // An empty scene list is an error, yet the payload is still filled in, so a caller can look at
  // the rest of the answer.
  auto empty = parseChunkAnalysisResult(envelope(R"({"scenes":[],"x":1})").dump());
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->message(), "分析结果中没有scenes");
  EXPECT_EQ(empty.payload["x"], 1);

  // The flag alone decides the kind, as the error text is empty here. The message then carries the
  // whole raw reply, whereas the plain failure below passes on the service's own words.
  const std::string credit = R"({"success":false,"error":"","insufficient_tokens":true})";
  auto c = parseChunkAnalysisResult(credit);
  ASSERT_TRUE(c.error);
  EXPECT_TRUE(c.error->is(ErrorKind::InsufficientTokens));
  EXPECT_EQ(c.error->message(), "Tokens余额不足: " + credit);

  auto plain = parseChunkAnalysisResult(R"({"success":false,"error":"分析失败: x"})");
  ASSERT_TRUE(plain.error);
  EXPECT_EQ(plain.error->message(), "分析失败: x");
  EXPECT_FALSE(plain.error->is(ErrorKind::InsufficientTokens));

  EXPECT_TRUE(parseChunkAnalysisResult("not json").error);
  EXPECT_TRUE(parseChunkAnalysisResult(envelope("no braces here").dump()).error);

  // Deep nesting is refused, never copied or dumped recursively.
  std::string deep(5000, '[');
  deep += std::string(5000, ']');
  EXPECT_TRUE(parseChunkAnalysisResult(deep).error);
  // Here the brackets are text inside a shallow reply, so a depth check on the outer JSON would
  // not notice them; the inner text needs the check as well.
  EXPECT_TRUE(parseChunkAnalysisResult(envelope(deep).dump()).error);
}

// A null value becomes an empty object, and an object is dumped as compact text. Text is cut to
// its braces only when an opening brace comes before a closing one, so "} {" comes back unchanged.
TEST(Normalise, FencesAndBraces) {
  EXPECT_EQ(normalizeAnalysisJSONString(json()), "{}");
  EXPECT_EQ(normalizeAnalysisJSONString(json("  ```json{\"a\":1}```  ")), "{\"a\":1}");
  EXPECT_EQ(normalizeAnalysisJSONString(json("no object")), "no object");
  EXPECT_EQ(normalizeAnalysisJSONString(json("} {")), "} {");
  EXPECT_EQ(normalizeAnalysisJSONString(json{{"a", 1}}), "{\"a\":1}");
}

// The two functions are tested side by side because each reads the raw message on its own. In the
// last row the context marker is enough to count as a violation, with none of the other words
// present. The context is trimmed, so the spaces around it in the fifth row disappear.
TEST(AnalysisViolation, WordsAndContext) {
  const struct {
    const char* text;
    bool violation;
    const char* context;
  } cases[] = {
      {"upstream: DataInspectionFailed", true, ""},
      {"DATA_INSPECTION_FAILED", true, ""},
      {"Inappropriate Content detected", true, ""},
      {"内容安全审核未通过", true, ""},
      {"流式分析错误(违规): bad | 违规位置前内容:  他说 ", true, "他说"},
      {"分析失败: timeout", false, ""},
      {"x | 违规位置前内容: 上文", true, "上文"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isAnalysisViolation(c.text), c.violation) << c.text;
    EXPECT_EQ(extractViolationContext(c.text), c.context) << c.text;
  }
}

// ---- the stream reader ----

std::string ev(const std::string& name, const json& data) { return "event: " + name + "\ndata: " + data.dump() + "\n\n"; }

// The result starts as an error, so a Read that was never filled in cannot pass for a success.
struct Read {
  Result<std::string> r = Error("unset");
  std::vector<std::string> deltas;
};

Read readWhole(const std::string& s) {
  Read out;
  out.r = parseSSEStream(s, [&](const std::string& d) { out.deltas.push_back(d); });
  return out;
}

// The same stream cut into pieces of `n` bytes.
Read readInPieces(const std::string& s, std::size_t n) {
  // Cuts fall at byte positions and may split a multi-byte character, a field name or a line end.
  // Once feed returns false no more is sent, but finish is still called, since it is what gives
  // the outcome.
  Read out;
  AnalysisStreamReader reader([&](const std::string& d) { out.deltas.push_back(d); });
  for (std::size_t at = 0; at < s.size(); at += n)
    if (!reader.feed(std::string_view(s).substr(at, n))) break;
  out.r = reader.finish(std::nullopt);
  return out;
}

TEST(AnalysisStream, Outcomes) {
  const std::string good = R"({"scenes":[]})";
  // Each row gives a stream and the one outcome it must have, however it is cut up. The byte
  // counts in the messages are those of the JSON text received: {"a": has 5 bytes. An empty "done"
  // does not end the stream, so the filled one after it supplies the result.
  const struct {
    std::string stream;
    bool ok;
    std::string text;  // result or error message
  } cases[] = {
      {ev("delta", {{"text", "{\"sce"}}) + ev("delta", {{"text", "nes\":[]}"}}) + ev("done", {{"analysis", good}}), true, good},
      // "done" is tested on its own, whatever the deltas say
      {ev("delta", {{"text", good}}) + ev("done", {{"analysis", "{\"a\":"}}), false, "结果JSON不完整(输出被截断, 已接收5字节)"},
      {ev("delta", {{"text", good}}), true, good},
      {ev("delta", {{"text", "{\"a\":"}}), false, "SSE流异常终止且结果JSON不完整(输出被截断, 已接收5字节)"},
      {": comment\nid: 1\nretry: 5\n\n", false, "SSE 流意外结束，未收到完整结果"},
      {ev("done", {{"analysis", ""}}) + ev("done", {{"analysis", good}}), true, good},
      {ev("violation_context", {{"context", "他说"}, {"error", "x"}}) + ev("error", {{"error", "bad"}}), false,
       "流式分析错误(违规): bad | 违规位置前内容: 他说"},
      {ev("violation_context", {{"context", ""}}) + ev("error", {{"error", "bad"}}), false, "流式分析错误: bad"},
      {ev("error", {{"error", "bad"}}), false, "流式分析错误: bad"},
      {"event: error\ndata: not json\n\n", false, "流式分析错误: not json"},
      // two data lines joined by a line feed before decoding
      {"event: done\ndata: {\"analysis\":\ndata: \"{}\"}\n\n", true, "{}"},
      // a lone data block is held and joined to the next block, whose decoding then fails
      {"data: {\"x\":1}\n\n" + ev("done", {{"analysis", good}}), false, "SSE 流意外结束，未收到完整结果"},
      // carriage returns before the line feeds change nothing
      {"event: done\r\ndata: {\"analysis\":\"{}\"}\r\n\r\n", true, "{}"},
      {ev("ping", {{"x", 1}}) + ev("done", {{"analysis", good}}), true, good},
      // the last line may lack its line feed, but a block still needs its empty line
      {"event: delta\ndata: {\"text\":\"{}\"}\n\nevent: done\ndata: {\"analysis\":\"[1]\"}", true, "{}"},
  };
  for (const auto& c : cases) {
    // Piece size 0 stands for reading the stream in one go. It must not reach readInPieces, whose
    // loop would never advance.
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      Read got = piece == 0 ? readWhole(c.stream) : readInPieces(c.stream, piece);
      // Success is asserted first because the next line reads either the value or the error,
      // depending on it.
      ASSERT_EQ(got.r.ok(), c.ok) << c.stream << " in pieces of " << piece;
      EXPECT_EQ(got.r.ok() ? got.r.value() : got.r.error().message(), c.text) << c.stream;
    }
  }
}

TEST(AnalysisStream, DeltasAreForwardedInOrder) {
  // Fed byte by byte, each of the two Chinese characters arrives in three parts, yet the delta
  // must come out as one whole text. The empty delta is not passed on.
  auto got = readInPieces(ev("delta", {{"text", "你好"}}) + ev("delta", {{"text", ""}}) + ev("delta", {{"text", "!"}}), 1);
  EXPECT_EQ(got.deltas, (std::vector<std::string>{"你好", "!"}));
}

TEST(AnalysisStream, LongLinesAndTheHoldCap) {
  const std::string big(100 * 1024, 'x');
  // The result is one data line of more than 100 KiB, fed in pieces of 4096 bytes, so a single
  // line has to be collected over more than 25 calls.
  const std::string analysis = json{{"scenes", json::array()}, {"pad", big}}.dump();
  auto got = readInPieces(ev("done", {{"analysis", analysis}}), 4096);
  ASSERT_TRUE(got.r.ok()) << got.r.error().message();
  EXPECT_EQ(got.r.value(), analysis);

  // The cap of 65536 bytes is below the 102400 of big, and there is no line feed, so an unfinished
  // line has to count against the cap too. feed returns false and finish reports the text as cut
  // off.
  AnalysisStreamReader capped(nullptr, 64 * 1024);
  EXPECT_FALSE(capped.feed("data: " + big));
  auto r = capped.finish(std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find("结果JSON不完整(输出被截断"), std::string::npos);

  // Each event alone is far below 1000 bytes, so only the sum can reach the cap; 20 deltas of 100
  // bytes would make 2000. The resulting error has to count as transient, which makes it one that
  // the retry rule tries again.
  AnalysisStreamReader deltas(nullptr, 1000);
  bool going = true;
  for (int i = 0; i < 20 && going; ++i) going = deltas.feed(ev("delta", {{"text", std::string(100, 'd')}}));
  EXPECT_FALSE(going);
  EXPECT_TRUE(isTransientNetError(&deltas.finish(std::nullopt).error()));
}

// The delta alone is complete JSON and would end in success, as the Outcomes table shows. The
// error handed to finish must win over it, so a cancelled run does not pass for a finished one.
TEST(AnalysisStream, ContextErrorWinsAtTheEnd) {
  AnalysisStreamReader r(nullptr);
  r.feed(ev("delta", {{"text", "{}"}}));
  auto out = r.finish(Error("context canceled", ErrorKind::Cancelled));
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().is(ErrorKind::Cancelled));
}

TEST(ValidateAnalysis, AnyWellFormedValue) {
  EXPECT_TRUE(validateAnalysisJSON("{}").ok());
  EXPECT_TRUE(validateAnalysisJSON("[1,2]").ok());
  EXPECT_TRUE(validateAnalysisJSON("\"x\"").ok());
  // Only the form is checked, with no limit on depth: 10000 nested arrays pass here, though
  // parseChunkAnalysisResult refuses 5000. Arrays and plain strings pass as well, so a caller
  // cannot conclude that it holds an object.
  EXPECT_TRUE(validateAnalysisJSON(std::string(10000, '[') + std::string(10000, ']')).ok());
  EXPECT_EQ(validateAnalysisJSON("{\"a\"").error().message(), "结果JSON不完整(输出被截断, 已接收4字节)");
  EXPECT_FALSE(validateAnalysisJSON("").ok());
}

// ---- error kinds and the retry rule ----

TEST(TransientErrors, Table) {
  // The status has to stay visible through the added prefix, or a 503 would stop being retried
  // once a caller wraps it.
  Error wrapped503 = Error::wrap("分析请求失败: ", analyzeHTTPError("分析请求", 503, "x"));
  Error timeout("timeout: Operation timed out", ErrorKind::Timeout);
  Error connect = Error("Couldn't connect to server").setTransportCode(7);
  Error resolve = Error("Could not resolve host: x").setTransportCode(6);
  Error empty = Error("Empty reply from server").setTransportCode(52);
  Error cancelled("context canceled", ErrorKind::Cancelled);
  // The rows hold pointers, so the named errors above must outlive the table. Null means no error
  // and is not transient.
  const struct {
    const Error* e;
    bool transient;
  } cases[] = {
      {nullptr, false},
      {&cancelled, false},
      {&wrapped503, true},
      {&timeout, true},
      {&connect, true},
      {&resolve, true},
      {&empty, true},
  };
  for (const auto& c : cases) EXPECT_EQ(isTransientNetError(c.e), c.transient) << (c.e ? c.e->message() : "none");

  // Server errors are not all alike: 500, 502, 503 and 504 are worth another try, 501 and 505 are
  // not. Among the 4xx only 408, 425 and 429 are listed as transient.
  for (int s : {408, 425, 429, 500, 502, 503, 504}) {
    Error e = analyzeHTTPError("上传视频到OSS", s, "");
    EXPECT_TRUE(isTransientNetError(&e)) << s;
  }
  for (int s : {400, 401, 404, 501, 505}) {
    // The body holds words that make a plain error transient in the next loop, which shows that a
    // known status is not overruled by the text.
    Error e = analyzeHTTPError("分析请求", s, "unexpected eof");  // the status alone decides
    EXPECT_FALSE(isTransientNetError(&e)) << s;
  }
  // These errors have no status, kind or transport code set, so the text decides, in either letter
  // case. A result cut off in the middle is transient, but a stream that ended without a result is
  // not, as the next loop shows.
  for (const char* t : {"read: connection reset by peer", "unexpected EOF", "transfer closed with 3 bytes",
                        "结果JSON不完整(输出被截断, 已接收4字节)", "TLS handshake timeout"}) {
    Error e(t);
    EXPECT_TRUE(isTransientNetError(&e)) << t;
  }
  for (const char* t : {"SSE 流意外结束，未收到完整结果", "流式分析错误: bad", "分析失败: x"}) {
    Error e(t);
    EXPECT_FALSE(isTransientNetError(&e)) << t;
  }
  // The text sounds like a network fault, but the kind must still say that the tokens ran out.
  Error credit = insufficientTokensError("connection reset");
  EXPECT_TRUE(credit.is(ErrorKind::InsufficientTokens));
  EXPECT_EQ(analyzeHTTPError("分析请求", 500, "b").message(), "分析请求 失败: HTTP 500, body: b");
}

// Replaces the wait between attempts with one that records its length and returns at once, so the
// tests can check the waits without spending them. cancelOnWait lets a test cancel in the middle
// of a wait.
class AnalyzeRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    analysisLimits().sleep = [this](const ContextPtr& ctx, std::chrono::milliseconds d) {
      waits.push_back(d);
      // Runs before the context is looked at, so a cancel made here already shows in the result of
      // this same wait.
      if (cancelOnWait) cancelOnWait();
      return !(ctx && ctx->done());
    };
  }
  // The replaced functions are shared state and capture this fixture and locals of the tests, so
  // they must be put back before the fixture is gone.
  void TearDown() override { resetAnalysisLimits(); }
  std::vector<std::chrono::milliseconds> waits;
  std::function<void()> cancelOnWait;
};

TEST_F(AnalyzeRetryTest, ThreeAttemptsWithJitteredWaits) {
  // The two ends of the jitter range are tried: 0 gives waits of 10000 and 17000 ms, 3999 gives
  // 13999 and 20999. Three attempts have two waits between them and none after the last.
  for (int jitter : {0, 3999}) {
    waits.clear();
    analysisLimits().jitterMs = [jitter] { return jitter; };
    std::vector<int> attempts;
    auto r = runAnalyzeWithRetry(background(), [&](int k) -> Result<std::string> {
      attempts.push_back(k);
      return Error("unexpected EOF");
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(attempts, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].count(), 10000 + jitter);
    EXPECT_EQ(waits[1].count(), 17000 + jitter);
  }
  // The default source stays within 0..3999.
  resetAnalysisLimits();
  // The range is sampled, not proved: 2000 draws would very likely show a value outside it. Only
  // the number source is called, so nothing sleeps although the real wait is back in place.
  for (int i = 0; i < 2000; ++i) {
    const int j = analysisLimits().jitterMs();
    ASSERT_GE(j, 0);
    ASSERT_LE(j, 3999);
  }
}

TEST_F(AnalyzeRetryTest, StopsOnSuccessOrLastingErrors) {
  int calls = 0;
  auto ok = runAnalyzeWithRetry(background(), [&](int k) -> Result<std::string> {
    ++calls;
    // A transient failure on attempt 0 leads to one more call, which succeeds and ends the loop.
    // Lack of tokens below stops after the first call, since repeating would not help.
    if (k == 0) return analyzeHTTPError("分析请求", 503, "");
    return std::string("{}");
  });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(calls, 2);
  calls = 0;
  auto credit = runAnalyzeWithRetry(background(), [&](int) -> Result<std::string> {
    ++calls;
    return insufficientTokensError("余额不足");
  });
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(credit.error().is(ErrorKind::InsufficientTokens));
}

TEST_F(AnalyzeRetryTest, NoAttemptAfterACancelledWait) {
  auto [ctx, cancel] = withCancel(background());
  // The cancel comes during the first wait, after a failure that would otherwise be retried.
  // Attempt two must not start, and the caller gets the cancellation, not the "connection reset"
  // before it.
  cancelOnWait = cancel;
  int calls = 0;
  auto r = runAnalyzeWithRetry(ctx, [&](int) -> Result<std::string> {
    ++calls;
    return Error("connection reset");
  });
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled));
}

TEST(AnalysisRunningJob, KeptReportOfTheRun) {
  // kept is the report held so far, null when there is none; next is the one that arrives, and
  // want is what must be held afterwards.
  struct Case {
    const char* name;
    json kept, next, want;
  };
  // The figures a later report may lack are nextStart, totalTime and totalSegments. They are
  // filled in from the kept report, but a value in the new one wins: the commit's nextStart
  // 00:20:00.000 replaces 00:10:00.000. Its scenes are dropped, and a delta changes nothing.
  const json running = {{"code", "p"}, {"status", "running"}, {"nextStart", "00:10:00.000"}, {"totalTime", "00:30:00.000"}, {"totalSegments", 2}};
  for (const Case& c : std::vector<Case>{
           {"the first report as it is", nullptr, running, running},
           {"a delta leaves the last report", running, {{"code", "p"}, {"status", "analyzing_delta"}, {"delta", "x"}}, running},
           {"a piece's report keeps the run's figures",
            running,
            {{"code", "p"}, {"status", "analyzing"}, {"current", 2}},
            {{"code", "p"}, {"status", "analyzing"}, {"current", 2}, {"nextStart", "00:10:00.000"}, {"totalTime", "00:30:00.000"}, {"totalSegments", 2}}},
           {"a commit without its scenes, with its own position",
            running,
            {{"code", "p"}, {"status", "chunk_done"}, {"scenes", json::array({1, 2})}, {"nextStart", "00:20:00.000"}},
            {{"code", "p"}, {"status", "chunk_done"}, {"nextStart", "00:20:00.000"}, {"totalTime", "00:30:00.000"}, {"totalSegments", 2}}},
       }) {
    EXPECT_EQ(keptAnalysisProgress(c.kept, c.next), c.want) << c.name;
  }
}

}  // namespace
}  // namespace q
