/*
 * Tests time parsing, grabbing a still from a video, and matching a picture's face to the roles of
 * a project. The matching tests first store roles and face vectors under the same file names, then
 * ask with a query picture and read the JSON answer. Those shared names link a vector to its role,
 * and one test breaks the link on purpose. Messages are compared as exact text or by prefix, so
 * changed wording fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "core/base64.h"
#include "core/files.h"
#include "library_test_support.h"
#include "roles/embeddings.h"
#include "roles/frame_match.h"
#include "tests/roles/role_files.h"

using namespace q;
using namespace q::testing;
namespace fs = std::filesystem;

namespace {

class FrameMatch : public ProjectTest {
 protected:
  // Roles 1..n with two block faces each, and their vectors in the store.
  void seedRoles(int n) {
    std::vector<RoleCluster> roles;
    std::vector<FaceEmbedding> store;
    for (int i = 1; i <= n; ++i) {
      std::vector<std::string> names;
      for (int k = 0; k < 2; ++k) {
        const std::string name = "r" + std::to_string(i) + "_" + std::to_string(k) + ".jpg";
        // The first argument belongs to the role and the second, 0 or 6, tells its two pictures
        // apart. The file must be written before the next line reads it for its vector.
        putFace(name, blockFace(100 + i, k * 6));
        auto v = runArcFaceOnSingleImage((faces / name).string(), name);
        // A failed ASSERT returns from the function it stands in, which is why this helper must
        // stay void.
        ASSERT_TRUE(v.ok()) << v.error().message();
        store.push_back({name, *v});
        names.push_back(name);
      }
      roles.push_back(makeRole(i, "角色" + std::to_string(i), names));
    }
    saveRoles(roles);
    ASSERT_TRUE(SaveFaceEmbeddings(dir(), store).ok());
  }
};

}  // namespace

TEST(TimestampSeconds, Table) {
  struct Case {
    const char* text;
    double want;
    bool allNumbers;
  };
  // Fields are summed in base 60 from the right, and one that is not a finite number counts as 0
  // and clears the flag: "1:xx:5" is 1 * 3600 + 0 + 5 = 3605. A fourth field carries on the scale,
  // so "1:0:0:0" is 60 * 60 * 60 = 216000.
  const Case cases[] = {
      {"01:02:03.5", 3723.5, true}, {"90", 90, true},          {" 02:03.5 ", 123.5, true},
      {"1:xx:5", 3605, false},      {"1:0:0:0", 216000, true}, {"", 0, true},
      {"abc", 0, false},            {"-5", -5, true},          {"nan", 0, false},
      {"inf", 0, false},            {"1:nan:0", 3600, false},  {"0:-inf", 0, false},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the wanted answer, so a parser that never writes the flag fails
    // both kinds of case.
    bool all = !c.allNumbers;
    EXPECT_DOUBLE_EQ(parseTimestampSeconds(c.text, &all), c.want) << c.text;
    EXPECT_EQ(all, c.allNumbers) << c.text;
  }
}

TEST_F(FrameMatch, ExtractVideoFrameAnswersAPngDataURL) {
  const std::string prefix = "data:image/png;base64,";
  // The spaces around the path must be trimmed, or the film would not be found.
  const auto url = ExtractVideoFrame(" " + film("astronaut30.mp4") + " ", "00:00:01.000");
  ASSERT_TRUE(url.ok()) << url.error().message();
  ASSERT_EQ(url->rfind(prefix, 0), 0u) << url->substr(0, 80);
  auto png = base64DecodeStrict(url->substr(prefix.size()));
  ASSERT_TRUE(png.ok());
  auto img = decodeImage(*png);
  ASSERT_TRUE(img.ok()) << img.error().message();
  EXPECT_EQ(img->width, 960);
  // A negative time grabs the first frame.
  ASSERT_TRUE(ExtractVideoFrame(film("astronaut30.mp4"), "-5").ok());
  EXPECT_EQ(ExtractVideoFrame(film("astronaut30.mp4"), "-5")->rfind(prefix, 0), 0u);
  // What gives no still says why, never an empty answer.
  EXPECT_EQ(ExtractVideoFrame(film("astronaut30.mp4"), "").error().message(), "截帧时间为空");
  EXPECT_EQ(ExtractVideoFrame(film("astronaut30.mp4"), "00:10:00.000").error().message(),
            "截取画面失败: 第 600.000 秒处没有可截取的画面（视频时长 30.000 秒）");
  EXPECT_EQ(ExtractVideoFrame(film("missing.mp4"), "1").error().message(),
            "视频文件不存在或不是普通文件: " + film("missing.mp4"));
  EXPECT_EQ(ExtractVideoFrame(appDir.string(), "1").error().message(),
            "视频文件不存在或不是普通文件: " + appDir.string());  // a folder is no video
}

TEST_F(FrameMatch, SixRolesGiveFiveCandidatesTheFirstTheBest) {
  withModel();
  seedRoles(6);
  // Role 4 was seeded with blockFace(104, 0) and blockFace(104, 6); the query takes 3, between
  // them, so it equals neither stored picture but should still be nearest to that role.
  putFace("query.jpg", blockFace(104, 3));
  const json r = parse(MatchImageToRole(dir(), (faces / "query.jpg").string(), "ignored"));
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(r["roleID"], 4);
  EXPECT_EQ(r["roleName"], "角色4");
  ASSERT_EQ(r["candidates"].size(), 5u);
  EXPECT_EQ(r["candidates"][0]["roleID"], 4);
  EXPECT_EQ(r["candidates"][0]["similarity"], r["similarity"]);
  EXPECT_EQ(r["candidates"][0]["bestMatchFile"], r["bestMatchFile"]);
  for (std::size_t i = 1; i < 5; ++i)
    EXPECT_GE(r["candidates"][i - 1]["similarity"].get<double>(), r["candidates"][i]["similarity"].get<double>());
  EXPECT_EQ(r["thresholdNote"], "singletonMergeThreshold=0.30 是兜底，匹配结果 < 0.30 建议视为新人脸");
}

TEST_F(FrameMatch, MatchFailures) {
  withModel();
  // Nothing is seeded yet, and "x" is no picture either: the missing roles are reported before the
  // picture is.
  EXPECT_EQ(parse(MatchImageToRole(dir(), "x", ""))["error"], "未找到角色数据，请先完成人物聚簇");
  seedRoles(2);
  ASSERT_TRUE(writeFile(faces / "bad.jpg", "neither picture kind", 0644).ok());
  const std::string err = parse(MatchImageToRole(dir(), (faces / "bad.jpg").string(), ""))["error"];
  EXPECT_EQ(err.rfind("查询图片 ArcFace 推理失败: ", 0), 0u) << err;
  // The prefix alone is not enough; the cause must follow it.
  EXPECT_GT(err.size(), std::string("查询图片 ArcFace 推理失败: ").size());
  // Vectors that name no face of any role.
  saveRoles({makeRole(1, "角色1", {"other.jpg"})});
  putFace("query.jpg", blockFace(101));
  EXPECT_EQ(parse(MatchImageToRole(dir(), (faces / "query.jpg").string(), ""))["error"],
            "向量库与 roles.json 无交集（可能数据不一致，请重跑聚类）");
  EXPECT_EQ(parse(MatchImageToRole(appDir.string(), "x", "")),
            json({{"success", false}, {"error", "非法的项目目录路径"}}));
}
