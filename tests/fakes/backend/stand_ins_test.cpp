// The fake back end's stand-in answers read over HTTP the way the page and the native calls read
// them: the copywriting agent, the AI role names, edit scripts for every project, a project's
// progress, and the demo world, whose film, analysis and edit script must agree.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/backend/demo_seed.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/fakes/backend/roles_routes.h"

namespace q::fake {
namespace {

class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    fb.enableControl(true);
    ASSERT_GT(fb.start(), 0);
    http = std::make_unique<httplib::Client>("127.0.0.1", fb.port());
  }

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
    for (std::size_t at = 0; (at = res->body.find("data: ", at)) != std::string::npos;) {
      const std::size_t end = res->body.find("\n\n", at);
      const json frame = json::parse(res->body.substr(at + 6, end - at - 6));
      if (frame.contains("delta")) text += frame["delta"].get<std::string>();
      done = done || frame.value("done", false);
      at = end;
    }
    return done ? text : "<cut short>";
  }

  FakeBackend fb;
  std::unique_ptr<httplib::Client> http;
};

TEST_F(StandIns, TheAgentReadsTheProjectFirstThenWritesTheCopy) {
  ASSERT_EQ(post("/__control/outlineCopy", {{"copy", "雨夜里，他推开了门。"}}).first, 200);
  const json ask = {{"role", "user"}, {"content", "给我创建一篇解说文案"}};
  const std::string first = streamedText("/desktop/chapter/copywritingAgent", {{"messages", {ask}}, {"tool_results", json::array()}});
  EXPECT_NE(first.find("{{GET_SCENES}}"), std::string::npos) << first;
  EXPECT_NE(first.find("{{GET_MOVIE_INFO}}"), std::string::npos) << first;
  EXPECT_EQ(first.find("{{SCRIPT_START}}"), std::string::npos) << first;

  const json results = {{{"tool", "get_scenes"}, {"query", ""}, {"result", "共 4 个场景"}}};
  const json reply = {{"role", "assistant"}, {"content", first}};
  const std::string second = streamedText("/desktop/chapter/copywritingAgent", {{"messages", {ask, reply}}, {"tool_results", results}});
  EXPECT_NE(second.find("{{SCRIPT_START}}\n雨夜里，他推开了门。\n{{SCRIPT_END}}"), std::string::npos) << second;
  EXPECT_EQ(second.find("{{GET_"), std::string::npos) << second;

  EXPECT_FALSE(post("/desktop/chapter/copywritingAgent", {{"messages", json::array()}}).second["success"].get<bool>());
}

TEST(AnchorBatchRoles, OnlyTheBatchesRolesWithTheirRanks) {
  const std::string cast = "【演员表候选】（对应第2张图片的头像网格）\n角色ZZZZ（人脸9张，戏份排位第9/9）\n\n";
  const std::string anchored = "【已锚定角色】（其他批次已确认的角色ID与中文名）\n- 角色AB12 = 张三\n\n";
  const std::string batch =
      "【本批待锚定角色】\n角色CNFG（人脸9张，戏份排位第1/3）\n  - 分段识别标注中文名：宇航员(2次)\n  - 对白节选：\n角色说话\n"
      "角色T388（人脸4张，戏份排位第3/3）\n";
  using Roles = std::vector<std::pair<std::string, int>>;
  const Roles both = {{"CNFG", 1}, {"T388", 3}};
  const std::vector<std::pair<std::string, Roles>> cases = {
      {batch, both},
      {cast + anchored + batch, both},
      {"【本批待锚定角色】\n角色QQ12（人脸3张）\n", {{"QQ12", 0}}},
      {cast + anchored, {}},
      {"", {}},
  };
  for (const auto& [context, want] : cases) EXPECT_EQ(anchorBatchRoles(context), want) << context;
}

TEST_F(StandIns, RoleNamesByRankOnlyOnceGiven) {
  const json ask = {{"roles_context", "【本批待锚定角色】\n角色CNFG（人脸9张，戏份排位第2/3）\n角色T388（人脸4张，戏份排位第3/3）\n"},
                    {"movie_title", "示例影片"}};
  EXPECT_EQ(post("/desktop/image/anchor-characters", ask).first, 404);
  ASSERT_EQ(post("/__control/anchorNames", {{"names", {"宇航员", "镜中人"}}}).first, 200);
  auto [status, env] = post("/desktop/image/anchor-characters", ask);
  ASSERT_EQ(status, 200);
  EXPECT_EQ(json::parse(env["data"]["result"].get<std::string>()), json({{"CNFG", "镜中人"}, {"T388", "unknow"}}));
  fb.reset();
  EXPECT_EQ(post("/desktop/image/anchor-characters", ask).first, 404);
}

TEST_F(StandIns, ScriptsWithoutAProjectCodeServeEveryProjectWithoutItsOwn) {
  ASSERT_EQ(post("/__control/generatedScripts", {{"scripts", {{"0", "[\"every\"]"}}}}).first, 200);
  ASSERT_EQ(post("/__control/generatedScripts", {{"project_code", "P1"}, {"scripts", {{"0", "[\"own\"]"}}}}).first, 200);
  const auto ask = [](const std::string& code, int chapter) {
    return json{{"project_code", code}, {"chapter_index", chapter}, {"scene_text", "场景"}, {"summary", "文案"}};
  };
  EXPECT_EQ(streamedText("/desktop/chapter/generateScript", ask("P2", 0)), "[\"every\"]");
  EXPECT_EQ(streamedText("/desktop/chapter/generateScript", ask("P1", 0)), "[\"own\"]");
  EXPECT_FALSE(post("/desktop/chapter/generateScript", ask("P2", 1)).second["success"].get<bool>());
  // stored in the asking project's chapter, as the real generator does
  auto res = http->Get("/__control/chapters?project_code=P2");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)[0]["script"], "[\"every\"]");
}

TEST_F(StandIns, AProjectsProgressFollowsItsAnalysisCopyAndScript) {
  ASSERT_EQ(post("/__control/projects", {{"accounts", {{{"username", "ann"}, {"password", "ann12345"}}}}}).first, 200);
  const std::string token = post("/desktop/auth/login", {{"account", "ann"}, {"password", "ann12345"}}).second["data"]["token"];
  const json made = post("/desktop/project/create", {{"project_name", "电影解说"}, {"project_type", "movie"}}, token).second["data"];
  const std::string code = made["project_id"];
  const std::string progress = "/desktop/project/progress?project_id=" + std::to_string(made["projectId"].get<long long>());
  const auto now = [&] { return get(progress, token)["data"]; };
  EXPECT_EQ(now(), json({{"preprocess", 0}, {"outline", 0}, {"script", 0}}));

  ASSERT_EQ(post("/desktop/chapter/save", {{"project_code", code}, {"chapter_index", 0}, {"summary", "文案"}}, token).first, 200);
  EXPECT_EQ(now(), json({{"preprocess", 0}, {"outline", 100}, {"script", 0}}));
  ASSERT_EQ(post("/desktop/video/analysis/save", {{"project_code", code}, {"segment_index", 0}, {"result", {{"scenes", json::array()}}}}, token).first, 200);
  ASSERT_EQ(post("/desktop/chapter/save", {{"project_code", code}, {"chapter_index", 0}, {"script", "[]"}}, token).first, 200);
  EXPECT_EQ(now(), json({{"preprocess", 100}, {"outline", 100}, {"script", 100}}));
  ASSERT_EQ(post("/desktop/chapter/clear", {{"project_code", code}, {"field", "both"}}, token).first, 200);
  EXPECT_EQ(now(), json({{"preprocess", 100}, {"outline", 0}, {"script", 0}}));
}

double seconds(const std::string& t) {  // "HH:MM:SS.mmm"
  return std::stoi(t.substr(0, 2)) * 3600 + std::stoi(t.substr(3, 2)) * 60 + std::stod(t.substr(6));
}

double filmSeconds(const std::filesystem::path& film) {
  const std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + film.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  char buf[64] = {};
  return p && std::fgets(buf, sizeof buf, p.get()) ? std::stod(buf) : -1;
}

// A short demo film, the scenes its analysis gives and the edit script: each narrated item lies
// inside the analysed shot it names, inside the film.
TEST_F(StandIns, TheDemoWorldsScriptLiesOnItsAnalysedShots) {
  char tmpl[] = "/tmp/quimbrel-demo-world-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir = tmpl;
  EXPECT_NE(seedDemo(fb, {dir, "", 2}), "");
  ASSERT_EQ(seedDemo(fb, {dir, "", 12}), "");
  const double length = filmSeconds(dir / "sample-film-48s.mp4");
  EXPECT_NEAR(length, 48, 0.2);

  auto token = post("/desktop/video/oss-upload-token", {{"project_code", "P9"}, {"segment_index", 0}}).second["data"];
  const std::string put = token["put_url"];
  ASSERT_TRUE(http->Put(put.substr(put.find("/oss/")), "clip", "video/mp4"));
  auto res = http->Post("/desktop/video/analyze", json{{"object_key", token["object_key"]}}.dump(), "application/json");
  ASSERT_TRUE(res);
  const std::size_t done = res->body.find("event: done\ndata: ");
  ASSERT_NE(done, std::string::npos) << res->body;
  const json analysis = json::parse(json::parse(res->body.substr(done + 18, res->body.find("\n\n", done) - done - 18))["analysis"].get<std::string>());
  std::map<std::string, std::pair<double, double>> shots;
  for (const auto& scene : analysis["scenes"])
    for (const auto& shot : scene["storyboard"])
      shots[std::to_string(shot["shot_id"].get<int>())] = {seconds(shot["start_time"]), seconds(shot["end_time"])};
  EXPECT_EQ(shots.size(), 8u);

  const json script = json::parse(streamedText("/desktop/chapter/generateScript", {{"project_code", "P9"}, {"chapter_index", 0}}));
  ASSERT_EQ(script.size(), 4u);
  for (const auto& item : script) {
    SCOPED_TRACE(item.dump());
    ASSERT_EQ(shots.count(item["shot_id"].get<std::string>()), 1u);
    const auto [from, to] = shots[item["shot_id"].get<std::string>()];
    EXPECT_LE(from, seconds(item["start"]));
    EXPECT_LT(seconds(item["start"]), seconds(item["end"]));
    EXPECT_LE(seconds(item["end"]), to);
    EXPECT_LE(to, length);
    EXPECT_FALSE(item["text"].get<std::string>().empty());
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace q::fake
