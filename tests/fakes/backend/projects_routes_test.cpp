// The fake back end's accounts and projects over HTTP, the way the page and the native calls
// reach them: nothing changes until an account is seeded, a session is per account, scripted
// answers still win over the stored state, and a kept world outlives a restart.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/backend/fake_backend.h"
#include "tests/fakes/backend/projects_routes.h"
#include "tests/support/test_folder.h"

namespace q::fake {
namespace {

namespace fs = std::filesystem;

// The envelope (or the raw body as a text) and the status.
std::pair<int, json> exchange(httplib::Client& http, const std::string& method, const std::string& path,
                              const json& body, const std::string& token) {
  httplib::Headers h;
  // An empty token sends no header at all, which is how the sign-in calls are made.
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  // Any method other than GET is sent as a POST, with the body dumped even when it is null.
  auto res = method == "GET" ? http.Get(path, h) : http.Post(path, h, body.dump(), "application/json");
  // Status 0 stands for no HTTP answer at all, so a failed connection shows up as a mismatch in
  // the caller's expectation.
  if (!res) return {0, nullptr};
  try {
    return {res->status, json::parse(res->body)};
  } catch (...) {
    // A body that is not JSON becomes a json string, so callers can still print or compare it.
    return {res->status, res->body};
  }
}

// Gives each test its own back end on its own port with no accounts; a test that needs them calls
// seedAccounts first. Requests go through a real HTTP client, so routing, headers and status codes
// are covered along with the stored state.
class StoredProjects : public ::testing::Test {
 protected:
  void SetUp() override {
    // The accounts are seeded over /__control/projects, so the control routes have to be on.
    fb.enableControl(true);
    ASSERT_GT(fb.start(), 0);
    // Made after start, because the port is not known before it.
    http = std::make_unique<httplib::Client>("127.0.0.1", fb.port());
  }

  std::pair<int, json> call(const std::string& method, const std::string& path, const json& body = nullptr,
                            const std::string& token = "") {
    return exchange(*http, method, path, body, token);
  }

  void seedAccounts() {
    // ann brings user info of her own and bo brings none, so bo's username can only come from what
    // addAccount fills in.
    const json seed = {{"accounts",
                        {{{"username", "ann"}, {"password", "ann12345"}, {"userInfo", {{"nickname", "Ann"}}}},
                         {{"username", "bo"}, {"password", "bo123456"}}}}};
    ASSERT_EQ(call("POST", "/__control/projects", seed).first, 200);
  }

  std::string signIn(const std::string& account, const std::string& password) {
    // The remember field goes along as a client would send it; the sign-in route does not read it.
    auto [status, env] = call("POST", "/desktop/auth/login", {{"account", account}, {"password", password}, {"remember", true}});
    EXPECT_EQ(status, 200);
    // A refused sign-in also has HTTP status 200, so the envelope's success flag decides, and an
    // empty token tells the caller it was refused.
    if (!env.is_object() || !env["success"].get<bool>()) return "";
    EXPECT_TRUE(env["data"]["refreshToken"].is_string());
    EXPECT_EQ(env["data"]["userInfo"]["username"], account);
    return env["data"]["token"].get<std::string>();
  }

  // Declared before the client, so the client is destroyed first, while the server still exists.
  FakeBackend fb;
  std::unique_ptr<httplib::Client> http;
};

// Checks the 404 rather than a 401: with no account seeded, the service must leave even its own
// paths unclaimed, whatever token is sent.
TEST_F(StoredProjects, WithoutAccountsNothingIsAnswered) {
  EXPECT_EQ(call("POST", "/desktop/auth/login", {{"account", "ann"}, {"password", "ann12345"}}).first, 404);
  EXPECT_EQ(call("GET", "/desktop/project/list", nullptr, "any-token").first, 404);
  EXPECT_EQ(call("GET", "/desktop/auth/check", nullptr, "any-token").first, 404);
}

TEST_F(StoredProjects, AnAccountKeepsItsProjects) {
  seedAccounts();
  // A wrong password for an existing account gives no token; signIn expects the HTTP status to be
  // 200 all the same.
  EXPECT_EQ(signIn("ann", "wrong-one"), "");
  const std::string ann = signIn("ann", "ann12345"), bo = signIn("bo", "bo123456");
  ASSERT_FALSE(ann.empty());
  EXPECT_EQ(call("GET", "/desktop/auth/check", nullptr, ann).second["data"]["userInfo"]["nickname"], "Ann");
  // This text has no dots, so no payload can be cut from it, and a project path then answers 401.
  EXPECT_EQ(call("GET", "/desktop/project/list", nullptr, "not-ours").first, 401);

  auto [status, made] = call("POST", "/desktop/project/create", {{"project_name", "电影解说"}, {"project_type", "movie"}}, ann);
  ASSERT_EQ(status, 200);
  // The create answer carries both names of the project: the number under projectId and the "P..."
  // code under project_id. The calls below use one or the other, so both ways of finding a project
  // are exercised.
  const json id = made["data"]["projectId"];
  const std::string code = made["data"]["project_id"];
  ASSERT_TRUE(id.is_number_integer());

  // Sends the number as project_id. The later look-up by code works only if the update left the
  // record's own project_id alone.
  const json update = {{"project_id", id}, {"project_name", "沙丘"}, {"file_info", R"({"video_path":"/films/a.mp4"})"}};
  EXPECT_TRUE(call("POST", "/desktop/project/update", update, ann).second["success"].get<bool>());
  EXPECT_TRUE(call("POST", "/desktop/project/setting", {{"project_code", code}, {"key", "video_path"}, {"value", "/films/a.mp4"}}, ann)
                  .second["success"]
                  .get<bool>());
  // Settings live apart from the record, so they need their own read.
  EXPECT_EQ(call("GET", "/desktop/project/setting?project_code=" + code + "&key=video_path", nullptr, ann).second["data"]["value"],
            "/films/a.mp4");
  const json detail = call("GET", "/desktop/project/detail?project_code=" + code, nullptr, ann).second["data"]["project"];
  EXPECT_EQ(detail["project_name"], "沙丘");
  EXPECT_EQ(detail["file_info"], R"({"video_path":"/films/a.mp4"})");
  // No analysis was saved for this project, so the empty list comes from the project service's own
  // answer for a project the account owns.
  EXPECT_EQ(call("GET", "/desktop/video/analysis/segments?project_code=" + code, nullptr, ann).second["data"]["segments"], json::array());

  const json list = call("GET", "/desktop/project/list", nullptr, ann).second["data"]["list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["project_name"], "沙丘");
  // another account sees none of them
  EXPECT_EQ(call("GET", "/desktop/project/list", nullptr, bo).second["data"]["list"], json::array());
  // The id exists but belongs to ann, and bo gets the same failure as for an unknown one.
  EXPECT_FALSE(call("GET", "/desktop/project/detail?project_id=" + std::to_string(id.get<long long>()), nullptr, bo)
                   .second["success"]
                   .get<bool>());

  // a script still comes first, and the stored state is there again without it
  fb.once("GET", "/desktop/project/list", Reply::envelope({{"list", {{{"id", 1}}}}}));
  // The one-shot script is used up by this call, so the same request on the next line reaches the
  // stored list again.
  EXPECT_EQ(call("GET", "/desktop/project/list", nullptr, ann).second["data"]["list"][0]["id"], 1);
  EXPECT_EQ(call("GET", "/desktop/project/list", nullptr, ann).second["data"]["list"][0]["project_name"], "沙丘");

  // Deletes by number and then reads the list, since the delete answer itself carries no data to
  // check.
  EXPECT_TRUE(call("POST", "/desktop/project/delete", {{"project_id", id}}, ann).second["success"].get<bool>());
  EXPECT_EQ(call("GET", "/desktop/project/list", nullptr, ann).second["data"]["list"], json::array());
}

// Takes the refresh token from a real sign-in, trades it for a new access token and proves that
// token by using it on the session check.
TEST_F(StoredProjects, ARefreshGivesAWorkingToken) {
  seedAccounts();
  auto [status, env] = call("POST", "/desktop/auth/login", {{"account", "bo"}, {"password", "bo123456"}});
  ASSERT_EQ(status, 200);
  auto [rs, refreshed] = call("POST", "/desktop/auth/refreshToken", {{"refreshToken", env["data"]["refreshToken"]}});
  ASSERT_EQ(rs, 200);
  const std::string token = refreshed["data"]["token"];
  EXPECT_EQ(call("GET", "/desktop/auth/check", nullptr, token).second["data"]["userInfo"]["username"], "bo");
  // Lacks the prefix of a refresh token, so no account name can be read from it and the answer is
  // 401 in the HTTP status as well.
  EXPECT_EQ(call("POST", "/desktop/auth/refreshToken", {{"refreshToken", "refresh-e2e"}}).first, 401);
}

// One run of the fake back end keeping its world in `file`, its account seeded and signed in.
struct Service {
  // Declared first and so destroyed last, after the client that talks to it.
  FakeBackend fb;
  std::unique_ptr<httplib::Client> http;
  std::string token;

  explicit Service(const fs::path& file, const fs::path& projects = {}) {
    fb.enableControl(true);
    // Set before any project is created, because the folder is looked at when a code is handed
    // out.
    if (!projects.empty()) fb.projects().setProjectsDir(projects);
    // An empty text means that the file was accepted. It is called before start, so the world is
    // in place before the first request can arrive.
    EXPECT_EQ(fb.keepIn(file), "");
    EXPECT_GT(fb.start(), 0);
    http = std::make_unique<httplib::Client>("127.0.0.1", fb.port());
    // Accounts are not kept in the world, so a second run on the same file has to seed ann again
    // to reach her projects.
    EXPECT_EQ(exchange(*http, "POST", "/__control/projects", {{"accounts", {{{"username", "ann"}, {"password", "ann12345"}}}}}, "").first, 200);
    // token is still empty during this call, so the sign-in itself goes out without a bearer
    // header.
    token = call("POST", "/desktop/auth/login", {{"account", "ann"}, {"password", "ann12345"}})["data"].value("token", "");
  }
  json call(const std::string& method, const std::string& path, const json& body = nullptr) {
    // Drops the status; the tests built on this judge by the envelope alone.
    return exchange(*http, method, path, body, token).second;
  }
  // The new project's code.
  std::string create(const std::string& name) {
    // A refused creation gives an empty code here as long as data is an object, so callers check
    // for empty.
    return call("POST", "/desktop/project/create", {{"project_name", name}, {"project_type", "movie"}})["data"].value("project_id", "");
  }
};

// Writes through several services in a first run, ends it, and reads everything back through a
// second run on the same file. The inner block matters: it destroys the first back end before the
// second opens the world.
TEST(KeptWorld, ProjectsAndTheirProgressOutliveARestart) {
  const fs::path dir = q::testing_support::freshTestFolder("quimbrel-kept");
  fs::create_directories(dir);
  const fs::path file = dir / "world.json";
  std::string code;
  json style;
  {
    Service run(file);
    // The folder is fresh, so there is no world to take up yet.
    EXPECT_FALSE(run.fb.resumed());
    code = run.create("电影解说");
    ASSERT_FALSE(code.empty());
    // Renamed after creation, so the second run must show the last state and not the first.
    run.call("POST", "/desktop/project/update", {{"project_code", code}, {"project_name", "沙丘"}});
    run.call("POST", "/desktop/project/setting", {{"project_code", code}, {"key", "video_path"}, {"value", "/films/a.mp4"}});
    // A single scene in segment 0; the second run expects exactly one scene back.
    run.call("POST", "/desktop/video/analysis/save",
             {{"project_code", code}, {"segment_index", 0}, {"result", {{"scenes", {{{"start_time", "00:00:01.000"}}}}}}});
    run.call("POST", "/desktop/chunkedState/set", {{"project_code", code}, {"next_segment", 1}});
    run.call("POST", "/desktop/chapter/save", {{"project_code", code}, {"chapter_index", 0}, {"summary", "文案"}, {"script", "[]"}});
    // The style is kept as the service returned it and compared whole later, so fields filled in
    // on saving are covered too.
    style = run.call("POST", "/desktop/style/save", {{"id", 0}, {"name", "我的风格"}, {"tts_engine", "qwen"}})["data"]["style"];
    const json titles = {{{"title", "甲"}, {"content", "一"}}, {{"title", "乙"}, {"content", "二"}}};
    // Appending to a project with no titles starts from an empty array, which leaves these two.
    run.call("POST", "/desktop/project/saveTitles", {{"project_code", code}, {"titles", titles}, {"append", true}});
  }
  // Once the first run has ended, no file of this name may be left beside the world.
  EXPECT_FALSE(fs::exists(dir / "world.json.writing"));

  Service again(file);
  // Tells a world that was taken up from an empty start, before its contents are checked.
  EXPECT_TRUE(again.fb.resumed());
  const json list = again.call("GET", "/desktop/project/list")["data"]["list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["project_name"], "沙丘");
  const std::string q = "?project_code=" + code;
  EXPECT_EQ(again.call("GET", "/desktop/project/setting" + q + "&key=video_path")["data"]["value"], "/films/a.mp4");
  // Progress is compared as a whole object, so an extra or missing key fails the test as well.
  EXPECT_EQ(again.call("GET", "/desktop/project/progress" + q)["data"], json({{"preprocess", 100}, {"outline", 100}, {"script", 100}}));
  EXPECT_EQ(again.call("GET", "/desktop/chapter/list" + q)["data"]["chapters"][0]["summary"], "文案");
  EXPECT_EQ(again.call("GET", "/desktop/chunkedState/get" + q)["data"]["next_segment"], 1);
  EXPECT_EQ(again.call("GET", "/desktop/video/analysis/scenes" + q)["data"]["scenes"].size(), 1u);
  EXPECT_EQ(again.call("GET", "/desktop/style/list")["data"]["styles"], json::array({style}));
  EXPECT_EQ(again.call("GET", "/desktop/project/detail" + q)["data"]["project"]["recommended_titles"].size(), 2u);
  // Index 0 removes the first title, so the remaining one also shows that the order was kept.
  EXPECT_EQ(again.call("POST", "/desktop/project/deleteTitle", {{"project_code", code}, {"index", 0}})["data"]["titles"],
            json::array({{{"title", "乙"}, {"content", "二"}}}));
  // Checks that the next id survived: the first run handed out one code, and starting again from
  // the beginning would risk giving the same one twice.
  const std::string next = again.create("新项目");
  EXPECT_FALSE(next.empty());
  EXPECT_NE(next, code);
  fs::remove_all(dir);
}

// A world file that cannot be used must yield a message naming it, and the back end must not claim
// to have resumed.
TEST(KeptWorld, AWorldThatCannotBeReadIsNamedNotReplaced) {
  const fs::path dir = q::testing_support::freshTestFolder("quimbrel-kept");
  fs::create_directories(dir);
  // The first text is cut off and does not parse; the second is valid JSON but an array where an
  // object is needed.
  for (const std::string text : {"{\"projects\": ", "[1, 2]"}) {
    // Truncating matters on the second round, when the file still holds the first text. The
    // temporary stream closes at the end of the statement, so the text is on disk before keepIn
    // reads it.
    std::ofstream(dir / "world.json", std::ios::trunc) << text;
    // A new back end for each text, so the first failure cannot affect the second.
    FakeBackend fb;
    EXPECT_NE(fb.keepIn(dir / "world.json").find("world.json"), std::string::npos) << text;
    EXPECT_FALSE(fb.resumed());
  }
  fs::remove_all(dir);
}

// The program's folder of a code may be there while the back end knows no such project (its
// world lost, or made before it was kept): that code is never handed out.
TEST(KeptWorld, NoCodeIsHandedOutWhoseProjectFolderIsThere) {
  const fs::path dir = q::testing_support::freshTestFolder("quimbrel-kept");
  const fs::path projects = dir / "projects";
  // Three kinds of entry block a code: a real folder for 1001, a plain file for 1002 and a link to
  // nowhere for 1004. The last would be missed by a check that follows links.
  fs::create_directories(projects / "P1001");
  std::ofstream(projects / "P1002") << "a file";
  fs::create_symlink(dir / "nowhere", projects / "P1004");
  Service run(dir / "world.json", projects);
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) codes.push_back(run.create("项目" + std::to_string(i)));
  // Counting starts at 1001: 1001 and 1002 are passed over for 1003, 1004 is passed over for 1005,
  // and 1006 follows directly.
  EXPECT_EQ(codes, (std::vector<std::string>{"P1003", "P1005", "P1006"}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace q::fake
