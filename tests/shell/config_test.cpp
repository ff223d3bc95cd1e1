/*
 * Checks how the tenant config is loaded, reported and cached, and how the API base is normalised.
 * The config tests put a config.json in the fixture's folder, or leave it out, then compare
 * loadTenantConfigStatic with GetDebugMode and GetTenantCode, which must agree with it.
 */
#include <thread>
#include <vector>

#include "core/json.h"
#include "tests/shell/test_support.h"
#include "tests/support/places.h"

using namespace q;
using q::testing_support::placeOf;
using q::testing::AppDirFixture;

class ConfigTest : public AppDirFixture {};

TEST_F(ConfigTest, ReadsTheFileInItsForms) {
  struct Case {
    std::string file;
    std::string code;
    bool debug;
    std::string errorHas;  // "" means no error
  };
  // Keys match in any letter case, a leading byte order mark is skipped and spaces in the code are
  // kept. An empty code is an error that still leaves debug on, but a field of the wrong type
  // discards the whole file, so even "t1" is lost.
  const std::vector<Case> cases = {
      {R"({"tenant_code":"t1","debug":true})", "t1", true, ""},
      {"\xEF\xBB\xBF" R"({"tenant_code":"bom"})", "bom", false, ""},
      {R"({"TENANT_CODE":"upper","Debug":true})", "upper", true, ""},
      {R"({"tenant_code":" spaced "})", " spaced ", false, ""},
      {R"({"tenant_code":"","debug":true})", "", true, "配置文件 config.json 中 tenant_code 字段未配置或为空"},
      {R"({"tenant_code":"t1","debug":"true"})", "", false, "配置文件 config.json 解析失败："},
      {R"({"tenant_code":5})", "", false, "配置文件 config.json 解析失败："},
      {"[1,2]", "", false, "配置文件 config.json 解析失败："},
      {"not json", "", false, "配置文件 config.json 解析失败："},
      {R"({"other":1})", "", false, "tenant_code 字段未配置或为空"},
  };
  for (const auto& c : cases) {
    // Each round must see its own file, although a loaded config is otherwise kept.
    writeConfig(c.file);
    const auto& [cfg, err] = loadTenantConfigStatic();
    EXPECT_EQ(cfg.TenantCode, c.code) << c.file;
    EXPECT_EQ(cfg.Debug, c.debug) << c.file;
    EXPECT_EQ(GetDebugMode(), c.debug) << c.file;
    if (c.errorHas.empty()) {
      EXPECT_EQ(err, "") << c.file;
    } else {
      EXPECT_NE(err.find(c.errorHas), std::string::npos) << c.file << " -> " << err;
    }
    auto tc = json::parse(GetTenantCode());
    EXPECT_EQ(tc["success"], !c.code.empty() && c.errorHas.empty()) << c.file;
    EXPECT_EQ(tc["code"], c.code);
    EXPECT_EQ(tc["error"], err);
  }
}

TEST_F(ConfigTest, MissingFileNamesThePath) {
  const auto& [cfg, err] = loadTenantConfigStatic();
  EXPECT_EQ(cfg.TenantCode, "");
  const std::string expected = "配置文件 config.json 读取失败（路径: " + (appDir / "config.json").string() + "）：";
  EXPECT_EQ(err.rfind(expected, 0), 0u) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  EXPECT_FALSE(GetDebugMode());
}

TEST_F(ConfigTest, ReadOnceAndKeptAcrossEditsAndConcurrentReaders) {
  writeConfig(R"({"tenant_code":"first"})");
  std::vector<std::thread> ts;
  std::vector<std::string> seen(8);
  // The vector has its full size before the threads start and each writes only its own element, so
  // no lock is needed; i is captured by value because the loop changes it.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&, i] { seen[static_cast<std::size_t>(i)] = loadTenantConfigStatic().first.TenantCode; });
  for (auto& t : ts) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, "first");
  // Written directly rather than through writeConfig, so the config already loaded stays in force.
  ASSERT_TRUE(writeFile(placeOf(appDir / "config.json"), R"({"tenant_code":"second"})", 0644).ok());
  EXPECT_EQ(loadTenantConfigStatic().first.TenantCode, "first");
}

TEST(ApiBase, TrailingSlashesAndDefault) {
  auto j = json::parse(SetApiBase("https://api.example.test///"));
  EXPECT_EQ(j, json::parse(R"({"apiBase":"https://api.example.test","error":"","success":true})"));
  EXPECT_EQ(getApiBase(), "https://api.example.test");
  // Stripping the slashes leaves nothing: the answer shows the empty base, while getApiBase falls
  // back to the default.
  EXPECT_EQ(json::parse(SetApiBase("///"))["apiBase"], "");
  EXPECT_EQ(getApiBase(), kDefaultApiBase);
  EXPECT_EQ(std::string(kDefaultApiBase).rfind("http://localhost", 0), 0u);
  SetApiBase("");
  EXPECT_EQ(getApiBase(), kDefaultApiBase);
}
