/*
 * Exercises matching roles to cast members by picture and binding a role to one by hand, through
 * the JSON that both calls return. A local fake server takes the place of the TMDB image host, so
 * stills and portraits come from routes the tests register. Matching compares those pictures with
 * face vectors that must be stored beforehand, and only reports; manual binding renames a role and
 * writes cast_bindings.json, which matching then reads back. The remaining tests cover a list that
 * cannot be read or parsed, two processes writing it at once, and the downloader.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/files.h"
#include "library_test_support.h"
#include "roles/cast_binding.h"
#include "roles/embeddings.h"
#include "roles/image_host.h"
#include "shell/images.h"
#include "tests/support/in_processes.h"

using namespace q;
using namespace q::testing;
using q::fake::Reply;
using q::testing_support::inProcesses;
namespace fs = std::filesystem;

namespace {

// A failed encoding marks the test as failed but still returns an empty string, so the failed
// result is never dereferenced.
std::string jpegOf(const Image& img) {
  auto b = encodeJpeg(img, 95);
  EXPECT_TRUE(b.ok());
  return b.ok() ? *b : "";
}

Reply picture(const Image& img) { return Reply{.body = jpegOf(img), .contentType = "image/jpeg"}; }

// Keeps the image host redirection for the length of one test; the host is a global setting, so
// TearDown has to clear it before the next test runs.
class CastBinding : public ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // startBackend returns the fake server's address, so a profile_path of "/a.jpg" arrives there
    // as /t/p/w300/a.jpg.
    setTmdbImageHost(startBackend());
  }
  void TearDown() override {
    setTmdbImageHost("");
    ProjectTest::TearDown();
  }
  // Two roles with two block faces each, their vectors stored.
  void seedTwoRoles() {
    withModel();
    std::vector<FaceEmbedding> store;
    for (int i = 1; i <= 2; ++i)
      for (int k = 0; k < 2; ++k) {
        // Yields r1_0.jpg, r1_1.jpg, r2_0.jpg and r2_1.jpg; the same names must appear in
        // saveRoles below, because they tie a role to its vectors. Role 1 uses face 101 and role 2
        // face 102, each with second arguments 0 and 5.
        const std::string name = "r" + std::to_string(i) + "_" + std::to_string(k) + ".jpg";
        putFace(name, blockFace(100 + i, k * 5));
        auto v = runArcFaceOnSingleImage((faces / name).string(), name);
        // An ASSERT in a helper leaves only the helper: the calling test goes on, with the failure
        // recorded.
        ASSERT_TRUE(v.ok());
        store.push_back({name, *v});
      }
    saveRoles({makeRole(1, "角色1", {"r1_0.jpg", "r1_1.jpg"}), makeRole(2, "角色2", {"r2_0.jpg", "r2_1.jpg"})});
    ASSERT_TRUE(SaveFaceEmbeddings(dir(), store).ok());
  }
  json bind(const json& cast) { return parse(BindRolesToCast(dir(), "P1", cast.dump())); }
  json bindings() {
    // A list that was never written reads as a null value, whose size is 0, so tests can compare
    // without checking for the file first.
    auto t = readFile(project / "cast_bindings.json");
    return t.ok() ? parse(*t) : json();
  }
};

}  // namespace

TEST_F(CastBinding, MatchesEachMemberByItsPicture) {
  seedTwoRoles();
  // The still shows role 1's face and the portrait of the same member role 2's, so the reported
  // role tells which picture was used. The 3 lies between the stored 0 and 5, so neither picture
  // repeats a stored one.
  fb.on("GET", "/stills/a.webp", picture(blockFace(101, 3)));
  fb.on("GET", "/t/p/w300/a.jpg", picture(blockFace(102, 3)));
  fb.on("GET", "/t/p/w300/b.jpg", picture(blockFace(102, 3)));
  fb.on("GET", "/t/p/w300/gone.jpg", Reply{.status = 404, .body = "no", .contentType = "text/plain"});
  // The pair is bound to role 2 while its still looks like role 1. The stray string checks that an
  // element that is no object does not spoil the list.
  ASSERT_TRUE(writeFile(project / "cast_bindings.json",
                        R"([{"actorName":"甲演员","character":"甲","roleID":2,"roleName":"甲"}, "odd"])", 0644)
                  .ok());
  // The padded name must still find the bound pair. The numeric still_path counts as no still, so
  // the second member falls back to the portrait. The last three members each fail for a different
  // reason: a failed download, no picture, no character.
  const json r = bind({{{"name", " 甲演员 "}, {"character", "甲"}, {"profile_path", "/a.jpg"}, {"still_path", fb.url() + "/stills/a.webp"}},
                       {{"name", "乙演员"}, {"character", "乙"}, {"profile_path", "/b.jpg"}, {"still_path", 5}},
                       {{"name", "丙演员"}, {"character", "丙"}, {"profile_path", "/gone.jpg"}},
                       {{"name", "丁演员"}, {"character", ""}},
                       {{"name", "戊演员"}, {"character", ""}, {"profile_path", "/b.jpg"}}});
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["totalCasts"], 5);
  ASSERT_EQ(r["results"].size(), 2u) << r;
  const json& a = r["results"][0];
  // The still wins over the portrait, and a bound pair is reported beside today's best match.
  EXPECT_EQ(a["avatarSource"], "still");
  EXPECT_EQ(a["actorName"], "甲演员");
  EXPECT_EQ(a["bestRoleID"], 1);
  EXPECT_EQ(a["bestRoleName"], "角色1");
  EXPECT_EQ(a["bound"], true);
  EXPECT_EQ(a["boundRoleID"], 2);
  EXPECT_EQ(a["boundRoleName"], "甲");
  EXPECT_EQ(a.size(), 12u);
  EXPECT_TRUE(fb.requestsTo("/t/p/w300/a.jpg").empty());
  const json& b = r["results"][1];
  EXPECT_EQ(b["avatarSource"], "tmdb");
  EXPECT_EQ(b["bestRoleID"], 2);
  EXPECT_EQ(b["bound"], false);
  EXPECT_EQ(b["boundRoleID"], 0);
  EXPECT_EQ(b["still_path"], "");
  ASSERT_EQ(r["skipped"].size(), 3u);
  EXPECT_EQ(r["skipped"][0], json({{"actorName", "丙演员"}, {"character", "丙"}, {"reason", "tmdb头像下载失败: HTTP 404"}}));
  // This member lacks both a picture and a character; the missing picture is the reason given, so
  // that check comes first.
  EXPECT_EQ(r["skipped"][1]["reason"], "无头像（剧照与 TMDB 头像都为空）");
  // With an empty character the entry leaves the key out instead of carrying an empty value.
  EXPECT_EQ(r["skipped"][2], json({{"actorName", "戊演员"}, {"reason", "无角色名（character 为空）"}}));
  // Nothing is stored by a match.
  EXPECT_EQ(nameOf(1), "角色1");
}

TEST_F(CastBinding, AnUndecodableStillIsSkippedWithTheDecoderReason) {
  seedTwoRoles();
  fb.on("GET", "/s.webp", Reply{.body = "RIFF\x10\0\0\0WEBPVP8 ", .contentType = "image/webp"});
  const json r = bind({{{"name", "A"}, {"character", "甲"}, {"still_path", fb.url() + "/s.webp"}}});
  ASSERT_EQ(r["skipped"].size(), 1u);
  const std::string reason = r["skipped"][0]["reason"];
  // rfind with position 0 can match only at the start, which makes it a prefix test. The next
  // check demands that some decoder text follows the prefix.
  EXPECT_EQ(reason.rfind("ArcFace 推理失败: ", 0), 0u);
  EXPECT_GT(reason.size(), std::string("ArcFace 推理失败: ").size());
}

TEST_F(CastBinding, WholeCallFailures) {
  EXPECT_EQ(bind({{{"character", "甲"}, {"profile_path", "/a.jpg"}}})["error"], "角色库为空，没有可绑定的角色");
  // An empty role library ends the call before any picture is fetched.
  EXPECT_TRUE(fb.requests().empty());
  const json bad = parse(BindRolesToCast(dir(), "P1", "{"));
  EXPECT_EQ(bad["error"].get<std::string>().rfind("cast 列表 JSON 解析失败: ", 0), 0u);
  EXPECT_EQ(bad["totalCasts"], 0);
  saveRoles({makeRole(1, "角色1", {"a.jpg"})});
  const json noStore = bind(json::array({json::object(), json::object()}));
  EXPECT_EQ(noStore["error"], "未找到向量库或向量库为空，请先完成人物聚簇");
  // The members are counted before the vector store is looked at, so this failure reports 2,
  // whereas the unparsable list above reports 0.
  EXPECT_EQ(noStore["totalCasts"], 2);
  EXPECT_EQ(parse(BindRolesToCast(appDir.string(), "P1", "[]"))["error"], "非法的项目目录路径");
}

TEST_F(CastBinding, ManualBindingRenamesAndKeepsOneEntryPerPair) {
  saveRoles({makeRole(1, "角色1", {"a.jpg"}), makeRole(2, "角色2", {"b.jpg"})});
  // The blanks around the character are trimmed before it becomes the role's name and goes into
  // the list.
  EXPECT_EQ(parse(ManualBindCastToRole(dir(), "演员", "  张三 ", 1)),
            json({{"success", true}, {"message", "已绑定"}, {"oldName", "角色1"}, {"newName", "张三"}}));
  EXPECT_EQ(nameOf(1), "张三");
  EXPECT_EQ(bindings(), json::parse(R"([{"actorName":"演员","character":"张三","roleID":1,"roleName":"张三"}])"));
  // The same pair again, to another role: one entry, for the new role; the first keeps its name.
  ASSERT_EQ(parse(ManualBindCastToRole(dir(), "演员", "张三", 2))["success"], true);
  EXPECT_EQ(bindings(), json::parse(R"([{"actorName":"演员","character":"张三","roleID":2,"roleName":"张三"}])"));
  EXPECT_EQ(nameOf(1), "张三");
  // Pairs whose joined texts would collide stay apart.
  ASSERT_EQ(parse(ManualBindCastToRole(dir(), "a|b", "c", 1))["success"], true);
  ASSERT_EQ(parse(ManualBindCastToRole(dir(), "a", "b|c", 2))["success"], true);
  EXPECT_EQ(bindings().size(), 3u);
  // A role that already bears the name: no entry.
  EXPECT_EQ(parse(ManualBindCastToRole(dir(), "别人", "b|c", 2)),
            json({{"success", true}, {"message", "角色名未变化"}, {"oldName", "b|c"}, {"newName", "b|c"}}));
  EXPECT_EQ(bindings().size(), 3u);
  EXPECT_EQ(parse(ManualBindCastToRole(dir(), "x", " ", 1))["message"], "角色名（character）不能为空");
  EXPECT_EQ(parse(ManualBindCastToRole(dir(), "x", "y", 9))["message"], "未找到 roleID=9 的角色");
  EXPECT_EQ(parse(ManualBindCastToRole(appDir.string(), "x", "y", 1))["message"], "非法的项目目录路径");
}

TEST_F(CastBinding, AnUnreadableListRefusesAndADamagedOneIsSetAside) {
  seedTwoRoles();
  const fs::path file = project / "cast_bindings.json";
  // Unreadable: neither call takes it for an empty list, and nothing changes.
  fs::create_directories(file / "inside");
  const json manual = parse(ManualBindCastToRole(dir(), "演员", "张三", 1));
  EXPECT_EQ(manual["success"], false);
  EXPECT_EQ(manual["message"].get<std::string>().rfind("读取 cast_bindings.json 失败: ", 0), 0u) << manual;
  // The failed read must also hold back the rename, or the role would carry a name that no entry
  // records.
  EXPECT_EQ(nameOf(1), "角色1");
  const json matched = bind({{{"name", "A"}, {"character", "甲"}, {"profile_path", "/a.jpg"}}});
  EXPECT_EQ(matched["success"], false);
  EXPECT_EQ(matched["error"].get<std::string>().rfind("读取 cast_bindings.json 失败: ", 0), 0u) << matched;
  EXPECT_TRUE(fb.requests().empty());
  EXPECT_TRUE(fs::is_directory(file / "inside"));

  // Damaged: set aside (the page is told where), and the binding begins a new list.
  fs::remove_all(file);
  // Cut off in the middle of an object, so the file can be read but not parsed.
  ASSERT_TRUE(writeFile(file, R"([{"actorName":"旧")", 0644).ok());
  SetAsideLog log;
  EXPECT_EQ(parse(ManualBindCastToRole(dir(), "演员", "张三", 1))["message"], "已绑定");
  EXPECT_EQ(bindings(), json::parse(R"([{"actorName":"演员","character":"张三","roleID":1,"roleName":"张三"}])"));
  const auto told = log.told();
  ASSERT_EQ(told.size(), 1u);
  // Each report pairs the original path with the place the damaged content went; the bytes there
  // must be unchanged.
  EXPECT_EQ(told[0].first, file);
  EXPECT_EQ(*readFile(told[0].second), R"([{"actorName":"旧")");
}

TEST_F(CastBinding, BindingsOfTwoProcessesAtOnceAreAllKept) {
  saveRoles({makeRole(1, "角色1", {"a.jpg"}), makeRole(2, "角色2", {"b.jpg"})});
  // The children open connections of their own, and are forked from this thread alone: the
  // picture server's threads end first.
  closeRolesDBHandles(dir());
  fb.stop();
  constexpr int kEach = 20;
  // Each process binds 20 pairs of its own to its own role, so every call changes the name and
  // must answer that it bound. If one process overwrote the other's list, fewer than 40 entries
  // would remain. The children report through their return value, since a gtest failure recorded
  // in a forked child does not reach the parent.
  ASSERT_TRUE(inProcesses(2, [&](int proc) {
    for (int i = 0; i < kEach; ++i) {
      const std::string n = std::to_string(proc) + "-" + std::to_string(i);
      auto r = parseJson(ManualBindCastToRole(dir(), "演员" + n, "人物" + n, proc + 1));
      if (!r || (*r)["message"] != "已绑定" || r->contains("bindingError")) return false;
    }
    return true;
  }));
  EXPECT_EQ(bindings().size(), 2u * kEach);
}

TEST_F(CastBinding, DownloadsOnlyWholeAnswers) {
  const std::string target = (appDir / "got.jpg").string();
  // A cut-short answer must leave neither the target nor its .part file, so a later reader cannot
  // take a partial picture for a whole one.
  fb.on("GET", "/cut", Reply{.body = "12345", .cutShortBy = 100});
  EXPECT_FALSE(downloadToFile(fb.url() + "/cut", target).ok());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(fs::exists(target + ".part"));
  // A file URL is refused, so local files cannot be copied through the downloader.
  EXPECT_EQ(downloadToFile("file:///etc/passwd", target).ok(), false);
  fb.on("GET", "/ok", Reply{.body = "pixels", .contentType = "image/jpeg"});
  ASSERT_TRUE(downloadToFile(fb.url() + "/ok", target).ok());
  EXPECT_EQ(*readFile(target), "pixels");
  // Above the size cap.
  fb.on("GET", "/big", Reply{.body = std::string(kCoverMaxBytes + 1, 'x')});
  EXPECT_FALSE(downloadToFile(fb.url() + "/big", (appDir / "big").string()).ok());
  EXPECT_FALSE(fs::exists(appDir / "big"));
}
