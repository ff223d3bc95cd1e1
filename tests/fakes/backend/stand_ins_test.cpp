// The fake back end's stand-in answers read over HTTP the way the page and the native calls read
// them: the copywriting agent, the AI role names, edit scripts for every project, a project's
// progress, the voices, titles and covers of the demo, the refusal of what nothing answers, and
// the demo world, whose film, analysis and edit script must agree and which a restart resumes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/backend/demo_seed.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/fakes/backend/roles_routes.h"
#include "tests/support/test_folder.h"

namespace q::fake {
namespace {

// Each test gets its own back end on a local port and talks to it only through a real HTTP client,
// so answers are checked as they go over the wire. The helpers turn a failed request into a value
// that the expectations then reject.
class StandIns : public ::testing::Test {
 protected:
  // The control routes are switched on before the start, and the client is made last because the
  // port is known only once start has returned it. A failed start ends the test here.
  void SetUp() override {
    fb.enableControl(true);
    ASSERT_GT(fb.start(), 0);
    http = std::make_unique<httplib::Client>("127.0.0.1", fb.port());
  }

  // Gives the HTTP status and the parsed body. Status 0 with null means no response came at all,
  // and a body that is not JSON comes back as a JSON string. The Authorization header is left out
  // when there is no token.
  std::pair<int, json> post(const std::string& path, const json& body, const std::string& token = "") {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    auto res = http->Post(path, h, body.dump(), "application/json");
    if (!res) return {0, nullptr};
    try {
      return {res->status, json::parse(res->body)};
    } catch (...) {
      return {res->status, res->body};
    }
  }
  // Unlike post, this sends the Authorization header even with an empty token, and lets a body
  // that is not JSON throw. No response gives null.
  json get(const std::string& path, const std::string& token) {
    auto res = http->Get(path, {{"Authorization", "Bearer " + token}});
    return res ? json::parse(res->body) : json();
  }

  // The text of a streamed AI answer: its deltas joined, once its done frame has come.
  std::string streamedText(const std::string& path, const json& body) {
    auto res = http->Post(path, body.dump(), "application/json");
    if (!res || res->status != 200) return "<no stream>";
    std::string text;
    bool done = false;
    // Frames end with a blank line, and 6 is the length of "data: ". For a first frame data:
    // {"delta":"a"} the blank line is at 19, so the JSON is the 13 characters from 6, and the next
    // search starts at 19. Without a closing blank line, end is npos: substr takes the rest and
    // the next find ends the loop.
    for (std::size_t at = 0; (at = res->body.find("data: ", at)) != std::string::npos;) {
      const std::size_t end = res->body.find("\n\n", at);
      const json frame = json::parse(res->body.substr(at + 6, end - at - 6));
      if (frame.contains("delta")) text += frame["delta"].get<std::string>();
      done = done || frame.value("done", false);
      at = end;
    }
    // Text without a done frame is not returned, so a stream that breaks off cannot pass for a
    // complete answer.
    return done ? text : "<cut short>";
  }

  FakeBackend fb;
  std::unique_ptr<httplib::Client> http;
};

// The agent is asked twice, the way the page does it. With no tool results it answers with the
// markers of the tools it wants, and with results it writes the copy set through the control route
// between the script markers. Each answer must be free of the other one's markers.
TEST_F(StandIns, TheAgentReadsTheProjectFirstThenWritesTheCopy) {
  ASSERT_EQ(post("/__control/outlineCopy", {{"copy", "雨夜里，他推开了门。"}}).first, 200);
  const json ask = {{"role", "user"}, {"content", "给我创建一篇解说文案"}};
  const std::string first = streamedText("/desktop/chapter/copywritingAgent", {{"messages", {ask}}, {"tool_results", json::array()}});
  EXPECT_NE(first.find("{{GET_SCENES}}"), std::string::npos) << first;
  EXPECT_NE(first.find("{{GET_MOVIE_INFO}}"), std::string::npos) << first;
  EXPECT_EQ(first.find("{{SCRIPT_START}}"), std::string::npos) << first;

  // The extra pair of braces makes this a list holding one tool result, not a bare object.
  const json results = {{{"tool", "get_scenes"}, {"query", ""}, {"result", "共 4 个场景"}}};
  const json reply = {{"role", "assistant"}, {"content", first}};
  const std::string second = streamedText("/desktop/chapter/copywritingAgent", {{"messages", {ask, reply}}, {"tool_results", results}});
  EXPECT_NE(second.find("{{SCRIPT_START}}\n雨夜里，他推开了门。\n{{SCRIPT_END}}"), std::string::npos) << second;
  EXPECT_EQ(second.find("{{GET_"), std::string::npos) << second;

  // A conversation without messages is refused with an ordinary envelope, so it is read with post
  // and not as a stream.
  EXPECT_FALSE(post("/desktop/chapter/copywritingAgent", {{"messages", json::array()}}).second["success"].get<bool>());
}

// Calls the parser directly, without a server. The cast list and the anchored roles stand before
// the batch heading and must add nothing, although the ZZZZ line has the very form of a batch
// role.
TEST(AnchorBatchRoles, OnlyTheBatchesRolesWithTheirRanks) {
  const std::string cast = "【演员表候选】（对应第2张图片的头像网格）\n角色ZZZZ（人脸9张，戏份排位第9/9）\n\n";
  const std::string anchored = "【已锚定角色】（其他批次已确认的角色ID与中文名）\n- 角色AB12 = 张三\n\n";
  // The line 角色说话 is a piece of dialogue that starts like a role line. It has no opening
  // full-width bracket, and that is what keeps it out of the result.
  const std::string batch =
      "【本批待锚定角色】\n角色CNFG（人脸9张，戏份排位第1/3）\n  - 分段识别标注中文名：宇航员(2次)\n  - 对白节选：\n角色说话\n"
      "角色T388（人脸4张，戏份排位第3/3）\n";
  using Roles = std::vector<std::pair<std::string, int>>;
  const Roles both = {{"CNFG", 1}, {"T388", 3}};
  // The later cases are a role line without a rank, which gives 0, a context without the batch
  // heading, and an empty one. The last two give no roles.
  const std::vector<std::pair<std::string, Roles>> cases = {
      {batch, both},
      {cast + anchored + batch, both},
      {"【本批待锚定角色】\n角色QQ12（人脸3张）\n", {{"QQ12", 0}}},
      {cast + anchored, {}},
      {"", {}},
  };
  for (const auto& [context, want] : cases) EXPECT_EQ(anchorBatchRoles(context), want) << context;
}

// The naming route answers only between the control call and the next reset; before and after, it
// is a 404. Two names are given, so rank 2 gets the second, 镜中人, and rank 3 is past the end and
// gets "unknow".
TEST_F(StandIns, RoleNamesByRankOnlyOnceGiven) {
  const json ask = {{"roles_context", "【本批待锚定角色】\n角色CNFG（人脸9张，戏份排位第2/3）\n角色T388（人脸4张，戏份排位第3/3）\n"},
                    {"movie_title", "示例影片"}};
  EXPECT_EQ(post("/desktop/image/anchor-characters", ask).first, 404);
  ASSERT_EQ(post("/__control/anchorNames", {{"names", {"宇航员", "镜中人"}}}).first, 200);
  auto [status, env] = post("/desktop/image/anchor-characters", ask);
  ASSERT_EQ(status, 200);
  // The result field holds JSON as text inside the envelope, so it needs a parse of its own.
  EXPECT_EQ(json::parse(env["data"]["result"].get<std::string>()), json({{"CNFG", "镜中人"}, {"T388", "unknow"}}));
  fb.reset();
  EXPECT_EQ(post("/desktop/image/anchor-characters", ask).first, 404);
}

// Scripts set without a project code are the fallback. P2 has none of its own and gets them, while
// P1 gets its own, even for the same chapter.
TEST_F(StandIns, ScriptsWithoutAProjectCodeServeEveryProjectWithoutItsOwn) {
  ASSERT_EQ(post("/__control/generatedScripts", {{"scripts", {{"0", "[\"every\"]"}}}}).first, 200);
  ASSERT_EQ(post("/__control/generatedScripts", {{"project_code", "P1"}, {"scripts", {{"0", "[\"own\"]"}}}}).first, 200);
  const auto ask = [](const std::string& code, int chapter) {
    return json{{"project_code", code}, {"chapter_index", chapter}, {"scene_text", "场景"}, {"summary", "文案"}};
  };
  EXPECT_EQ(streamedText("/desktop/chapter/generateScript", ask("P2", 0)), "[\"every\"]");
  EXPECT_EQ(streamedText("/desktop/chapter/generateScript", ask("P1", 0)), "[\"own\"]");
  // The key "0" in the scripts is the chapter index, so chapter 1 has no script and the request is
  // refused.
  EXPECT_FALSE(post("/desktop/chapter/generateScript", ask("P2", 1)).second["success"].get<bool>());
  // stored in the asking project's chapter, as the real generator does
  auto res = http->Get("/__control/chapters?project_code=P2");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)[0]["script"], "[\"every\"]");
}

// Each step saves one piece of work and checks that only its own figure moves. Saving a chapter's
// script must leave the copy saved earlier in place, and clearing both must leave the analysis at
// 100.
TEST_F(StandIns, AProjectsProgressFollowsItsAnalysisCopyAndScript) {
  ASSERT_EQ(post("/__control/projects", {{"accounts", {{{"username", "ann"}, {"password", "ann12345"}}}}}).first, 200);
  const std::string token = post("/desktop/auth/login", {{"account", "ann"}, {"password", "ann12345"}}).second["data"]["token"];
  const json made = post("/desktop/project/create", {{"project_name", "电影解说"}, {"project_type", "movie"}}, token).second["data"];
  // The create answer carries two ids: project_id is the text code that the chapter and analysis
  // routes take, and projectId is the number that the progress query uses here.
  const std::string code = made["project_id"];
  const std::string progress = "/desktop/project/progress?project_id=" + std::to_string(made["projectId"].get<long long>());
  // Asks the service again on each call, so every expectation sees the state after the step before
  // it.
  const auto now = [&] { return get(progress, token)["data"]; };
  EXPECT_EQ(now(), json({{"preprocess", 0}, {"outline", 0}, {"script", 0}}));

  ASSERT_EQ(post("/desktop/chapter/save", {{"project_code", code}, {"chapter_index", 0}, {"summary", "文案"}}, token).first, 200);
  EXPECT_EQ(now(), json({{"preprocess", 0}, {"outline", 100}, {"script", 0}}));
  // An analysis with an empty scene list is enough to count as preprocessed.
  ASSERT_EQ(post("/desktop/video/analysis/save", {{"project_code", code}, {"segment_index", 0}, {"result", {{"scenes", json::array()}}}}, token).first, 200);
  ASSERT_EQ(post("/desktop/chapter/save", {{"project_code", code}, {"chapter_index", 0}, {"script", "[]"}}, token).first, 200);
  EXPECT_EQ(now(), json({{"preprocess", 100}, {"outline", 100}, {"script", 100}}));
  ASSERT_EQ(post("/desktop/chapter/clear", {{"project_code", code}, {"field", "both"}}, token).first, 200);
  EXPECT_EQ(now(), json({{"preprocess", 100}, {"outline", 0}, {"script", 0}}));
}

// The zeros are also the answer for bytes that are no WAV, so a missing or broken sound fails both
// the length and the loudness checks.
struct Wav {
  double seconds = 0;
  int peak = 0;
};

// A 16-bit mono WAV's length and its loudest sample.
Wav wavOf(const std::string& bytes) {
  Wav w;
  // The offsets below assume the plain 44-byte header with the samples straight after it.
  if (bytes.size() < 44 || bytes.compare(0, 4, "RIFF") != 0) return w;
  // Reads a little-endian number by starting at its highest byte: 40 1F 00 00 becomes 0x1F40,
  // which is 8000.
  const auto u32 = [&bytes](std::size_t at) {
    unsigned v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  // Byte 40 holds the size of the samples in bytes and byte 24 the sample rate. With two bytes a
  // sample, 32000 bytes at 8000 Hz are 16000 samples, or 2 seconds.
  w.seconds = static_cast<double>(u32(40)) / 2 / u32(24);
  // The cast to short brings back the sign, so FF FF is -1 and not 65535. Widening to int before
  // abs lets -32768 count as 32768. An odd last byte is skipped.
  for (std::size_t at = 44; at + 1 < bytes.size(); at += 2)
    w.peak = std::max(w.peak, std::abs(static_cast<int>(static_cast<short>(static_cast<unsigned char>(bytes[at]) |
                                                                            static_cast<unsigned char>(bytes[at + 1]) << 8))));
  return w;
}

// The voices are listed by engine, with an empty list for an engine that was given none. The
// sounds must have the right length and must not be silent, which the peak shows.
TEST_F(StandIns, TheDemosVoicesAreHeardAsLongAsTheirLines) {
  const json voices = {{"qwen", {{{"id", 201}, {"name", "晓晓"}}}}};
  ASSERT_EQ(post("/__control/demoStandIns", {{"voices", voices}, {"titles", json::array()}}).first, 200);
  EXPECT_EQ(get("/desktop/style/voiceList?engine=qwen", "")["data"]["voices"], voices["qwen"]);
  EXPECT_EQ(get("/desktop/style/voiceList?engine=clone", "")["data"]["voices"], json::array());

  // Posts the request and measures the WAV carried as base64 in the answer's audio_data.
  const auto audio = [&](const std::string& path, const json& body) {
    return wavOf(fromBase64(post(path, body).second["data"].value("audio_data", "")));
  };
  const Wav preview = audio("/desktop/style/previewVoice", {{"voice_id", 201}});
  EXPECT_DOUBLE_EQ(preview.seconds, 2);
  EXPECT_GT(preview.peak, 4000);
  // The expected lengths fit a quarter of a second per character with at least one second: 8
  // characters give 2, one gives 1 instead of 0.25, and 23 give 5.75. Characters count, not bytes,
  // as the first line has 24 bytes in UTF-8 and would otherwise last 6.
  for (const auto& [line, length] : std::vector<std::pair<std::string, double>>{{"这是故事的开始。", 2}, {"好", 1}, {"one two three four five", 5.75}}) {
    const Wav narration = audio("/desktop/style/synthesize", {{"style_id", 1}, {"text", line}, {"voice_id", 201}});
    EXPECT_DOUBLE_EQ(narration.seconds, length) << line;
    EXPECT_GT(narration.peak, 4000) << line;
  }
}

// With both cover times at 0 a job is finished by the first status read, so the test needs no
// waiting. The titles come as a stream whose joined text is itself JSON.
TEST_F(StandIns, TheDemosTitlesAndCoversComeAsTheServicesDo) {
  const json titles = {{{"title", "一张面孔"}, {"content", "四次换景"}}};
  ASSERT_EQ(post("/__control/demoStandIns", {{"voices", json::object()}, {"titles", titles}, {"coverPendingMs", 0}, {"coverDrawnMs", 0}}).first, 200);
  EXPECT_EQ(json::parse(streamedText("/desktop/chapter/copywritingTitle", {{"scene_text", "场景"}})), json({{"json", titles}}));
  EXPECT_FALSE(post("/desktop/chapter/copywritingTitle", {{"scene_text", ""}}).second["success"].get<bool>());

  const std::string job = post("/desktop/project/generateCover", {{"project_id", 7}, {"prompt", "海报"}, {"aspect_ratio", "9:16"}})
                              .second["data"]["job_id"];
  const json status = get("/desktop/project/coverJobStatus?job_id=" + job, "")["data"];
  EXPECT_EQ(get("/desktop/project/coverJobList?limit=20", "")["data"]["list"][0]["project_id"], 7);
  ASSERT_EQ(status["status"], "done");
  const std::string url = status["result_image_url"];
  // The answer holds a full URL, but the client is already bound to the host and takes only the
  // path.
  auto picture = http->Get(url.substr(url.find("/stand-in/")));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->get_header_value("Content-Type"), "image/bmp");
  // 54 bytes are the two headers of a plain BMP, so the reads at bytes 18 and 19 stay inside the
  // body.
  ASSERT_GE(picture->body.size(), 54u);
  EXPECT_EQ(picture->body.substr(0, 2), "BM");
  // The low two bytes of the width, little-endian: 0x68 and 0x01 make 104 + 256 = 360.
  EXPECT_EQ(static_cast<unsigned char>(picture->body[18]) | static_cast<unsigned char>(picture->body[19]) << 8, 360);  // width
  EXPECT_EQ(post("/desktop/project/cancelCoverJob", {{"job_id", job}}).second["message"], "任务正在生成中，无法取消");

  // a job still waiting for its worker can be cancelled
  ASSERT_EQ(post("/__control/demoStandIns", {{"voices", json::object()}, {"titles", titles}, {"coverPendingMs", 3600000}}).first, 200);
  // The pending time is now an hour, so this job cannot have been started when the cancel arrives.
  const std::string waiting = post("/desktop/project/generateCover", {{"project_id", 7}, {"prompt", "海报"}}).second["data"]["job_id"];
  EXPECT_TRUE(post("/desktop/project/cancelCoverJob", {{"job_id", waiting}}).second["success"].get<bool>());
  EXPECT_EQ(get("/desktop/project/coverJobStatus?job_id=" + waiting, "")["data"]["status"], "canceled");
  EXPECT_FALSE(post("/desktop/project/generateCover", {{"project_id", 7}, {"prompt", ""}}).second["success"].get<bool>());
}

// A route nothing answers is refused the way the service refuses one it does not have, with no
// text of its own for the page to show; the test still learns what was missing.
TEST_F(StandIns, WhatNothingAnswersIsRefusedAsTheServiceRefusesIt) {
  // The whole envelope is compared, so an extra field or a message text would fail the test too.
  auto [status, env] = post("/desktop/project/nothingHere", {{"project_code", "P1"}});
  EXPECT_EQ(status, 404);
  EXPECT_EQ(env, json({{"code", 404}, {"success", false}, {"message", ""}, {"data", nullptr}}));
  // The request is noted as its method and path, without the body. The control route gives the
  // same list and does not add itself to it.
  EXPECT_EQ(fb.unscripted(), std::vector<std::string>{"POST /desktop/project/nothingHere"});
  auto res = http->Get("/__control/unscripted");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body), json::array({"POST /desktop/project/nothingHere"}));
}

// The fields are cut at fixed places, so hours and minutes need two digits each. "00:01:02.500"
// gives 60 + 2.5 = 62.5.
double seconds(const std::string& t) {  // "HH:MM:SS.mmm"
  return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stod(t.substr(6));
}

// Needs ffprobe on the path. It gives -1 when the command cannot be started or prints nothing, and
// pclose runs only if popen gave a pipe.
double filmSeconds(const std::filesystem::path& film) {
  const std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + film.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char buf[64] = {};
  return p && std::fgets(buf, sizeof buf, p.get()) ? std::stod(buf) : -1;
}

// A short demo film, the scenes its analysis gives and the edit script: each narrated item lies
// inside the analysed shot it names, inside the film.
TEST_F(StandIns, TheDemoWorldsScriptLiesOnItsAnalysedShots) {
  // mkdtemp writes the final name over the X characters, so this must be a writable array and not
  // a pointer to a literal.
  char tmpl[] = "/tmp/quimbrel-demo-world-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  // seedDemo returns an error text, or an empty string on success. The refused options must not
  // spoil the call that follows on the same back end and folder.
  EXPECT_NE(seedDemo(fb, {dir, "", 2}), "");
  ASSERT_EQ(seedDemo(fb, {dir, "", 12}), "");
  const double length = filmSeconds(dir / "sample-film-48s.mp4");
  EXPECT_NEAR(length, 48, 0.2);

  auto token = post("/desktop/video/oss-upload-token", {{"project_code", "P9"}, {"segment_index", 0}}).second["data"];
  const std::string put = token["put_url"];
  // The upload is only the word "clip", so the shots in the analysis cannot have been read from
  // its bytes.
  ASSERT_TRUE(http->Put(put.substr(put.find("/oss/")), "clip", "video/mp4"));
  auto res = http->Post("/desktop/video/analyze", json{{"object_key", token["object_key"]}}.dump(), "application/json");
  ASSERT_TRUE(res);
  const std::size_t done = res->body.find("event: done\ndata: ");
  ASSERT_NE(done, std::string::npos) << res->body;
  // 18 is the length of the event line, its line break and "data: ". The frame is JSON whose
  // analysis field is again JSON as text, hence the two parses.
  const json analysis = json::parse(json::parse(res->body.substr(done + 18, res->body.find("\n\n", done) - done - 18))["analysis"].get<std::string>());
  // Keyed by the id as text, because the analysis gives shot ids as numbers and the script gives
  // them as strings.
  std::map<std::string, std::pair<double, double>> shots;
  for (const auto& scene : analysis["scenes"])
    for (const auto& shot : scene["storyboard"])
      shots[std::to_string(shot["shot_id"].get<int>())] = {seconds(shot["start_time"]), seconds(shot["end_time"])};
  EXPECT_EQ(shots.size(), 8u);

  const json script = json::parse(streamedText("/desktop/chapter/generateScript", {{"project_code", "P9"}, {"chapter_index", 0}}));
  ASSERT_EQ(script.size(), 4u);
  for (const auto& item : script) {
    SCOPED_TRACE(item.dump());
    // Checked before the lookup, as operator[] would quietly add an empty shot for an unknown id.
    ASSERT_EQ(shots.count(item["shot_id"].get<std::string>()), 1u);
    const auto [from, to] = shots[item["shot_id"].get<std::string>()];
    // An item may fill its whole shot, so the outer bounds allow equality, but it must last longer
    // than nothing.
    EXPECT_LE(from, seconds(item["start"]));
    EXPECT_LT(seconds(item["start"]), seconds(item["end"]));
    EXPECT_LE(seconds(item["end"]), to);
    EXPECT_LE(to, length);
    EXPECT_FALSE(item["text"].get<std::string>().empty());
  }
  std::filesystem::remove_all(dir);
}

// The demo world made, used and left; the next start finds it as it was: the sample project not
// seeded twice, the user's project with its copy, the style, and a fresh code for the next
// project past the folders the window made.
TEST(DemoWorld, ANewStartResumesItAsItWasLeft) {
  const std::filesystem::path dir = q::testing_support::freshTestFolder("quimbrel-demo-world");
  // Both starts get these same options, and with them the same world and projects folders.
  DemoOptions o{dir / "world", "", 4};
  o.projectsDir = dir / "projects";
  // One run of the service: a back end seeded from the options, and a client logged in to the demo
  // account.
  struct Service {
    FakeBackend fb;
    std::unique_ptr<httplib::Client> http;
    std::string token;
    // Uses EXPECT because the ASSERT macros return from the function and do not compile in a
    // constructor. The login goes through call while token is still empty.
    explicit Service(const DemoOptions& o) {
      fb.enableControl(true);
      EXPECT_GT(fb.start(), 0);
      EXPECT_EQ(seedDemo(fb, o), "");
      http = std::make_unique<httplib::Client>("127.0.0.1", fb.port());
      token = call("/desktop/auth/login", {{"account", kDemoAccount}, {"password", kDemoPassword}})["data"].value("token", "");
    }
    // A null body makes this a GET, anything else a POST.
    json call(const std::string& path, const json& body = nullptr) {
      httplib::Headers h = {{"Authorization", "Bearer " + token}};
      auto res = body.is_null() ? http->Get(path, h) : http->Post(path, h, body.dump(), "application/json");
      return res ? json::parse(res->body) : json();
    }
    std::vector<std::string> names() {
      std::vector<std::string> out;
      // The list is copied into a variable so that it outlives the temporary answer while the loop
      // runs. The names are sorted so that the comparison does not depend on the service's order.
      const json list = call("/desktop/project/list")["data"]["list"];
      for (const auto& p : list) out.push_back(p["project_name"]);
      std::sort(out.begin(), out.end());
      return out;
    }
  };
  std::string code;
  {
    // The block destroys this first service before the second one is made.
    Service run(o);
    // Nothing else has been created yet, so the first project in the list is the sample.
    const json sample = run.call("/desktop/project/list")["data"]["list"][0];
    run.call("/desktop/project/update", {{"project_id", sample["id"]}, {"project_name", "我的示例"}});
    code = run.call("/desktop/project/create", {{"project_name", "电影解说"}, {"project_type", "movie"}})["data"]["project_id"];
    run.call("/desktop/chapter/save", {{"project_code", code}, {"chapter_index", 0}, {"summary", "文案"}});
    EXPECT_EQ(run.call("/desktop/style/list")["data"]["styles"][0]["voice"], 201);
  }
  std::filesystem::create_directories(o.projectsDir / code);
  std::filesystem::create_directories(o.projectsDir / "P1003");  // made by the window, unknown to the service

  Service again(o);
  // The sample keeps its new name and does not appear a second time under the old one.
  EXPECT_EQ(again.names(), (std::vector<std::string>{"我的示例", "电影解说"}));
  EXPECT_EQ(again.call("/desktop/project/progress?project_code=" + code)["data"]["outline"], 100);
  EXPECT_EQ(again.call("/desktop/style/list")["data"]["styles"].size(), 1u);
  // One past P1003, a number that is taken only by a folder on disk.
  EXPECT_EQ(again.call("/desktop/project/create", {{"project_name", "新的"}, {"project_type", "movie"}})["data"]["project_id"], "P1004");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace q::fake
