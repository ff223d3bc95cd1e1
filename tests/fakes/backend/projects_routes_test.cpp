// The fake back end's accounts and projects over HTTP, the way the page and the native calls
// reach them: nothing changes until an account is seeded, a session is per account, and scripted
// answers still win over the stored state.
#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>

#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {
namespace {

class StoredProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    fb.enableControl(true);
    ASSERT_GT(fb.start(), 0);
    http = std::make_unique<httplib::Client>("127.0.0.1", fb.port());
  }

  // The envelope (or the raw body as a text) and the status.
  std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr,
                            const std::string& token = "") {
    httplib::Headers h;
    if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
    auto res = method == "GET" ? http->Get(path, h) : http->Post(path, h, body.dump(), "application/json");
    if (!res) return {0, nullptr};
    try {
      return {res->status, json::parse(res->body)};
    } catch (...) {
      return {res->status, res->body};
    }
  }

  void seedAccounts() {
    const json seed = {{"accounts",
                        {{{"username", "ann"}, {"password", "ann12345"}, {"userInfo", {{"nickname", "Ann"}}}},
                         {{"username", "bo"}, {"password", "bo123456"}}}}};
    ASSERT_EQ(call("POST", "/__control/projects", seed).first, 200);
  }

  std::string signIn(const std::string& account, const std::string& password) {
    auto [status, env] = call("POST", "/desktop/auth/login", {{"account", account}, {"password", password}, {"remember", true}});
    EXPECT_EQ(status, 200);
    if (!env.is_object() || !env["success"].get<bool>()) return "";
    EXPECT_TRUE(env["data"]["refreshToken"].is_string());
    EXPECT_EQ(env["data"]["userInfo"]["username"], account);
    return env["data"]["token"].get<std::string>();
  }

  FakeBackend fb;
  std::unique_ptr<httplib::Client> http;
};

TEST_F(StoredProjects, WithoutAccountsNothingIsAnswered) {
  EXPECT_EQ(call("POST", "/desktop/auth/login", {{"account", "ann"}, {"password", "ann12345"}}).first, 404);
  EXPECT_EQ(call("GET", "/desktop/project/list", nullptr, "any-token").first, 404);
  EXPECT_EQ(call("GET", "/desktop/auth/check", nullptr, "any-token").first, 404);
}

TEST_F(StoredProjects, AnAccountKeepsItsProjects) {
  seedAccounts();
  EXPECT_EQ(signIn("ann", "wrong-one"), "");
  const std::string ann = signIn("ann", "ann12345"), bo = signIn("bo", "bo123456");
  ASSERT_FALSE(ann.empty());
  EXPECT_EQ(call("GET", "/desktop/auth/check", nullptr, ann).second["data"]["userInfo"]["nickname"], "Ann");
  EXPECT_EQ(call("GET", "/desktop/project/list", nullptr, "not-ours").first, 401);

  auto [status, made] = call("POST", "/desktop/project/create", {{"project_name", "电影解说"}, {"project_type", "movie"}}, ann);
  ASSERT_EQ(status, 200);
  const json id = made["data"]["projectId"];
  const std::string code = made["data"]["project_id"];
  ASSERT_TRUE(id.is_number_integer());

  const json update = {{"project_id", id}, {"project_name", "沙丘"}, {"file_info", R"({"video_path":"/films/a.mp4"})"}};
  EXPECT_TRUE(call("POST", "/desktop/project/update", update, ann).second["success"].get<bool>());
  EXPECT_TRUE(call("POST", "/desktop/project/setting", {{"project_code", code}, {"key", "video_path"}, {"value", "/films/a.mp4"}}, ann)
                  .second["success"]
                  .get<bool>());
  EXPECT_EQ(call("GET", "/desktop/project/setting?project_code=" + code + "&key=video_path", nullptr, ann).second["data"]["value"],
            "/films/a.mp4");
  const json detail = call("GET", "/desktop/project/detail?project_code=" + code, nullptr, ann).second["data"]["project"];
  EXPECT_EQ(detail["project_name"], "沙丘");
  EXPECT_EQ(detail["file_info"], R"({"video_path":"/films/a.mp4"})");
  EXPECT_EQ(call("GET", "/desktop/video/analysis/segments?project_code=" + code, nullptr, ann).second["data"]["segments"], json::array());

  const json list = call("GET", "/desktop/project/list", nullptr, ann).second["data"]["list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["project_name"], "沙丘");
  // another account sees none of them
  EXPECT_EQ(call("GET", "/desktop/project/list", nullptr, bo).second["data"]["list"], json::array());
  EXPECT_FALSE(call("GET", "/desktop/project/detail?project_id=" + std::to_string(id.get<long long>()), nullptr, bo)
                   .second["success"]
                   .get<bool>());

  // a script still comes first, and the stored state is there again without it
  fb.once("GET", "/desktop/project/list", Reply::envelope({{"list", {{{"id", 1}}}}}));
  EXPECT_EQ(call("GET", "/desktop/project/list", nullptr, ann).second["data"]["list"][0]["id"], 1);
  EXPECT_EQ(call("GET", "/desktop/project/list", nullptr, ann).second["data"]["list"][0]["project_name"], "沙丘");

  EXPECT_TRUE(call("POST", "/desktop/project/delete", {{"project_id", id}}, ann).second["success"].get<bool>());
  EXPECT_EQ(call("GET", "/desktop/project/list", nullptr, ann).second["data"]["list"], json::array());
}

TEST_F(StoredProjects, ARefreshGivesAWorkingToken) {
  seedAccounts();
  auto [status, env] = call("POST", "/desktop/auth/login", {{"account", "bo"}, {"password", "bo123456"}});
  ASSERT_EQ(status, 200);
  auto [rs, refreshed] = call("POST", "/desktop/auth/refreshToken", {{"refreshToken", env["data"]["refreshToken"]}});
  ASSERT_EQ(rs, 200);
  const std::string token = refreshed["data"]["token"];
  EXPECT_EQ(call("GET", "/desktop/auth/check", nullptr, token).second["data"]["userInfo"]["username"], "bo");
  EXPECT_EQ(call("POST", "/desktop/auth/refreshToken", {{"refreshToken", "refresh-e2e"}}).first, 401);
}

}  // namespace
}  // namespace q::fake
