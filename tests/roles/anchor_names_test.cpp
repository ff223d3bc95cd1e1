/*
 * Runs AnchorRoleNames from stored roles to stored names against a fake backend, after testing its
 * text helpers alone. In a run, roles with enough faces are ranked and split into batches; for
 * each batch a card video is uploaded, the model is asked for names, and accepted names are saved
 * before the next batch. Replies queued with once are used up in order, so their order in a test
 * must match the order of the requests. Progress events land in a recording sink, and the request
 * log shows what each batch was told.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "event_support.h"
#include "library_test_support.h"
#include "roles/anchor_names.h"
#include "shell/app.h"

using namespace q;
using namespace q::testing;
using q::fake::Reply;
namespace fs = std::filesystem;

namespace {

const char* const kAnchor = "/desktop/image/anchor-characters";
const char* const kTranslate = "/desktop/movie/translateCast";
const char* const kToken = "/desktop/video/oss-upload-token";

// Distinct codes of the role-code alphabet.
std::string codeOf(int i) { return std::string{"ABCDEFGHJK"[i / 10], "23456789AB"[i % 10], 'Z', 'Z'}; }

// The model's answer travels as JSON text inside the envelope, hence the dump: the result field is
// a string, not an object.
Reply names(const json& map) { return Reply::envelope({{"result", map.dump()}}); }

class AnchorNames : public ProjectTest {
 protected:
  // The sink is attached before any run, so the first progress event is recorded too. One face
  // picture is enough, because the roles share it.
  void SetUp() override {
    ProjectTest::SetUp();
    sink = std::make_shared<RecordingSink>();
    useSink(app, sink);
    putAstronautFace("face.jpg");
    base = startBackend();
  }
  // Roles 1..n with falling face counts (all eligible) and three faces each.
  std::vector<RoleCluster> eligible(int n) {
    // Role i gets a face count of 40 - i, so rank follows id: role 1 has 39 faces and comes first,
    // role 16 has 24.
    std::vector<RoleCluster> out;
    for (int i = 1; i <= n; ++i)
      out.push_back(makeRole(i, "角色" + std::to_string(i), {"face.jpg", "face.jpg", "face.jpg"}, codeOf(i), 40 - i));
    return out;
  }
  // The defaults stand for a run with no cast candidates and no evidence; the result comes back as
  // JSON text and is parsed here.
  json run(const std::string& cast = "[]", const json& evidence = json::object(), const std::string& title = "片名") {
    return parse(AnchorRoleNames(app, dir(), "P1", title, cast, evidence.dump(), "tok", base));
  }
  // Keeps only the progress events, in the order sent, so other events do not disturb the counts.
  std::vector<json> events() {
    std::vector<json> out;
    for (const auto& e : sink->events())
      if (e.name == "role-anchor-progress") out.push_back(e.data);
    return out;
  }
  App app;
  std::shared_ptr<RecordingSink> sink;
  std::string base;
};

}  // namespace

TEST(AnchorParsing, NamesFromFencesOrFlatObjects) {
  using M = std::map<std::string, std::string>;
  // The text around the fence is ignored, names are trimmed, and the number 3 is dropped because
  // it is not a string.
  EXPECT_EQ(parseAnchorNames("好的：\n```json\n{\"names\": {\"AB23\": \" 张三 \", \"CD45\": 3}}\n```\n完"), (M{{"AB23", "张三"}}));
  EXPECT_EQ(parseAnchorNames("{\"AB23\": \"张三\", \"n\": null}"), (M{{"AB23", "张三"}}));
  // An empty name is kept in the map, unlike a null or a number; the run later leaves such a role
  // as it was.
  EXPECT_EQ(parseAnchorNames("```\n{\"names\": {\"AB23\": \"\"}}```"), (M{{"AB23", ""}}));
  // An empty "names" falls back to the flat reading, which has nothing usable.
  EXPECT_EQ(parseAnchorNames("{\"names\": {}}"), M{});
  for (const char* text : {"", "   ", "no braces", "} then {", "{broken", "[\"AB23\"]"}) EXPECT_EQ(parseAnchorNames(text), M{}) << text;
}

TEST(AnchorParsing, ContextText) {
  const std::vector<RoleCluster> batch = {makeRole(3, "角色3", {"a"}, "AB23", 9), makeRole(7, "角色7", {"b"}, "", 4)};
  const std::map<std::int64_t, int> ranks = {{3, 1}, {7, 2}};
  auto ev = decodeEvidenceMap(R"({"AB23": {"suspectedNames": [{"name": " 张三 ", "count": 4}, {"name": " ", "count": 1},
      {"name": "Tom", "count": 2}, 5], "dialogueExcerpt": " - 你好 "}, "P7": {"suspectedNames": "x", "dialogueExcerpt": 3}})");
  // The bare 5 is dropped while decoding, but the blank name is still among the three; it
  // disappears only when the text is built. The wrongly typed fields of P7 leave that role without
  // hint lines.
  EXPECT_EQ(ev["AB23"].suspectedNames.size(), 3u);
  const std::string text = buildAnchorRolesContext(batch, ranks, 5, ev, "1. 甲（剧照）", {"- 角色EF67 = 李四"});
  EXPECT_EQ(text,
            "【演员表候选】（对应第2张图片的头像网格，从左到右按编号一一对应，用于身份比对）\n1. 甲（剧照）\n\n"
            "【已锚定角色】（其他批次已确认的角色ID与中文名，禁止把相同演员/角色名再分配给本批角色）\n- 角色EF67 = 李四\n\n"
            "【本批待锚定角色】\n角色AB23（人脸9张，戏份排位第1/5）\n"
            "  - 分段识别标注中文名（依据剧情与对白推断，可信度高，优先采用）：张三(4次), Tom(2次)\n"
            "  - 对白节选：\n- 你好\n"
            "角色P7（人脸4张，戏份排位第2/5）\n");
  EXPECT_TRUE(decodeEvidenceMap("not json").empty());
  EXPECT_TRUE(decodeEvidenceMap("null").empty());
}

TEST_F(AnchorNames, NoEligibleRoleAsksNothing) {
  EXPECT_EQ(run()["error"], "角色列表为空，请先完成人物聚簇");
  // A face count of 5 does not make role 2 eligible, since it has no face files, and two files are
  // too few for role 1.
  saveRoles({makeRole(1, "角色1", {"a", "b"}), makeRole(2, "角色2", {}, "", 5)});
  const json r = run();
  // Having nothing to ask is a success with zero names, unlike the empty role list above, which is
  // an error.
  EXPECT_EQ(r, json({{"success", true}, {"anchored", 0}, {"error", ""}, {"total", 0}, {"skippedLowFaces", 2}}));
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(fb.requests().empty());
}

TEST_F(AnchorNames, SixteenRolesInTwoBatches) {
  // Sixteen eligible roles fill one batch of 15 and leave one for the second; role 17 has a single
  // face and is skipped.
  auto roles = eligible(16);
  roles.push_back(makeRole(17, "角色17", {"face.jpg"}));
  saveRoles(roles);
  json first = json::object();
  for (int i = 1; i <= 15; ++i) first[codeOf(i)] = i == 2 ? "王五" : "";
  first[codeOf(1)] = "张三";
  fb.once("POST", kAnchor, names(first));
  // Batch 2 answers a name batch 1 gave already (in other letters' case it still counts).
  fb.once("POST", kAnchor, names({{codeOf(16), "张三"}, {codeOf(1), "不在本批"}}));
  const json r = run();
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(r["total"], 16);
  EXPECT_EQ(r["skippedLowFaces"], 1);
  EXPECT_EQ(r["batches"], 2);
  EXPECT_EQ(r["anchored"], 2);
  EXPECT_EQ(r["castUsed"], 0);
  EXPECT_EQ(r["renamed"], json::parse(R"([{"id":1,"code":")" + codeOf(1) + R"(","oldName":"角色1","newName":"张三"},
      {"id":2,"code":")" + codeOf(2) + R"(","oldName":"角色2","newName":"王五"}])"));
  // 张三 went to role 1 in the first batch, so role 16 keeps its old name. The answer for role 1 in
  // the second batch is ignored too, as that role is not part of it.
  EXPECT_EQ(nameOf(16), "角色16");
  EXPECT_FALSE(r.contains("partial_error"));

  const auto ev = events();
  // Each batch sends one event before its work and one after it, so rolesDone runs 0, 15, 15, 16.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0], json({{"current", 1}, {"total", 2}, {"rolesDone", 0}, {"rolesTotal", 16},
                         {"message", "批量锚定第 1/2 批（15 个角色）"}}));
  EXPECT_EQ(ev[1]["message"], "第 1/2 批锚定完成");
  EXPECT_EQ(ev[1]["rolesDone"], 15);
  EXPECT_EQ(ev[2]["rolesDone"], 15);
  EXPECT_EQ(ev[2]["message"], "批量锚定第 2/2 批（1 个角色）");
  EXPECT_EQ(ev[3]["rolesDone"], 16);

  const auto tokens = fb.requestsTo(kToken);
  ASSERT_EQ(tokens.size(), 2u);
  // The segment index is 900 plus the batch's position from zero, which keeps the two uploads
  // apart.
  EXPECT_EQ(tokens[0].bodyJson()["segment_index"], 900);
  EXPECT_EQ(tokens[1].bodyJson()["segment_index"], 901);
  const auto asks = fb.requestsTo(kAnchor);
  ASSERT_EQ(asks.size(), 2u);
  const json b1 = asks[0].bodyJson(), b2 = asks[1].bodyJson();
  EXPECT_EQ(asks[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(b1["movie_title"], "片名");
  EXPECT_EQ(b1["cast_image"], "");
  EXPECT_EQ(b1["video_url"], fb.objectUrl(b1["object_key"]));
  EXPECT_EQ(fb.objects().size(), 2u);
  const std::string c1 = b1["roles_context"], c2 = b2["roles_context"];
  // With no cast and nothing anchored yet, the text starts directly with the batch section. The
  // rank is out of 17, so the skipped role still counts there.
  EXPECT_EQ(c1.rfind("【本批待锚定角色】\n角色" + codeOf(1) + "（人脸39张，戏份排位第1/17）\n", 0), 0u) << c1;
  EXPECT_EQ(c2, "【已锚定角色】（其他批次已确认的角色ID与中文名，禁止把相同演员/角色名再分配给本批角色）\n- 角色" + codeOf(1) +
                    " = 张三\n- 角色" + codeOf(2) + " = 王五\n\n【本批待锚定角色】\n角色" + codeOf(16) + "（人脸24张，戏份排位第16/17）\n");
}

TEST_F(AnchorNames, EnglishAnswersBecomeChineseOrAreLeft) {
  // The tenant code has to be in the config before the run, because the headers checked at the end
  // come from it.
  writeConfig(R"({"tenant_code": "T9"})");
  saveRoles(eligible(7));
  fb.once("POST", kAnchor,
          names({{codeOf(1), "Hiroko Watanabe"}, {codeOf(2), "John Smith"}, {codeOf(3), "Bob"}, {codeOf(4), "UNKNOWN"},
                 {codeOf(5), "Tom 汤姆"}, {codeOf(6), "TOM 汤姆"}, {codeOf(7), "Ann"}}));
  // The three replies go to roles 2, 3 and 7, in that order. A changed order of translation
  // requests would hand 约翰 to the wrong role.
  fb.once("POST", kTranslate, Reply::envelope({{"cast_list", {{{"character", " 约翰 "}}}}}));
  fb.once("POST", kTranslate, Reply::envelope({{"cast_list", {{{"character", ""}}}}}));
  fb.once("POST", kTranslate, Reply::envelope({{"cast_list", {{{"character", "Ann"}}}}}));
  // The Chinese suspected name is taken for role 1 although Tom has the higher count, 3 against 1.
  const json evidence = {{codeOf(1), {{"suspectedNames", {{{"name", "Tom"}, {"count", 3}}, {{"name", " 渡边博子 "}, {"count", 1}}}}}}};
  const json r = run("[]", evidence, "Love Letter");
  ASSERT_EQ(r["success"], true) << r;
  EXPECT_EQ(nameOf(1), "渡边博子");
  EXPECT_EQ(nameOf(2), "约翰");
  EXPECT_EQ(nameOf(3), "角色3");
  EXPECT_EQ(nameOf(4), "角色4");
  EXPECT_EQ(nameOf(5), "Tom 汤姆");
  EXPECT_EQ(nameOf(6), "角色6");  // the same name, ignoring case
  EXPECT_EQ(nameOf(7), "角色7");  // an English translation is no translation
  EXPECT_EQ(r["unknow"], json({codeOf(4)}));
  // Roles 1, 2 and 5 count: a suspected name, a translation, and an answer that already contained
  // Chinese.
  EXPECT_EQ(r["anchored"], 3);
  const auto tr = fb.requestsTo(kTranslate);
  ASSERT_EQ(tr.size(), 3u);  // none for the role with a Chinese suspected name
  EXPECT_EQ(tr[0].bodyJson(), json({{"original_title", "Love Letter"}, {"cast_list", {{{"name", ""}, {"character", "John Smith"}}}}}));
  // The tenant travels with the back-end requests, never with the upload to the object store.
  EXPECT_EQ(tr[0].header("X-Tenant-Code"), "T9");
  EXPECT_EQ(fb.requestsTo(kAnchor).at(0).header("X-Tenant-Code"), "T9");
  EXPECT_EQ(fb.requestsTo(kToken).at(0).header("X-Tenant-Code"), "T9");
  for (const auto& l : fb.requests()) {
    if (l.method == "PUT") {
      EXPECT_FALSE(l.hasHeader("X-Tenant-Code"));
    }
  }
}

TEST_F(AnchorNames, AFencedAnswerForARoleWithoutCode) {
  saveRoles({makeRole(7, "角色7", {"face.jpg", "face.jpg", "face.jpg"}), makeRole(8, "张三", {"face.jpg", "face.jpg", "face.jpg"}, codeOf(8))});
  // The model is addressed by role key, so a role without a code is answered as P7. The answer
  // unknow is listed like UNKNOWN in the test before, not stored as a name.
  fb.once("POST", kAnchor, Reply::envelope({{"result", "```json\n{\"names\": {\"P7\": \"张三\", \"" + codeOf(8) + "\": \"unknow\"}}\n```"}}));
  const json r = run();
  ASSERT_EQ(r["success"], true) << r;
  // A name another role already carried does not block it.
  EXPECT_EQ(nameOf(7), "张三");
  EXPECT_EQ(r["renamed"][0]["code"], "P7");
  EXPECT_EQ(r["unknow"], json({codeOf(8)}));
  EXPECT_NE(fb.requestsTo(kAnchor)[0].bodyJson()["roles_context"].get<std::string>().find("角色P7（人脸3张，戏份排位第1/2）"),
            std::string::npos);
}

TEST_F(AnchorNames, BatchFailuresAndCredit) {
  saveRoles(eligible(16));
  // Batch 1 cannot upload; batch 2 names a role: a partial error.
  fb.once("POST", kToken, Reply{.status = 500, .body = "boom"});
  // Batch 1 stops at its upload and does not ask the model, so this single reply is left for batch
  // 2.
  fb.once("POST", kAnchor, names({{codeOf(16), "赵六"}}));
  json r = run();
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["partial_error"], "批次1上传OSS失败: 获取OSS上传令牌失败: HTTP 500, boom");
  EXPECT_EQ(r["error"], "");
  EXPECT_EQ(nameOf(16), "赵六");

  // Nothing named and a batch failed: the failure is the error.
  saveRoles(eligible(16));
  fb.once("POST", kAnchor, Reply::fail("模型繁忙"));
  fb.once("POST", kAnchor, Reply{.body = "<html>"});
  r = run();
  EXPECT_EQ(r["success"], false);
  // Both batches fail, and the later failure is the one reported.
  EXPECT_EQ(r["error"].get<std::string>().rfind("批次2解析锚定响应失败: ", 0), 0u) << r;
  EXPECT_FALSE(r.contains("partial_error"));
  EXPECT_EQ(r["batches"], 2);

  // Credit runs out in batch 2: batch 1's names stay stored.
  saveRoles(eligible(16));
  fb.once("POST", kAnchor, names({{codeOf(1), "张三"}}));
  fb.once("POST", kAnchor, Reply::fail("积分不足", 4023));
  r = run();
  // The result reports zero anchored although role 1 was renamed, so a caller cannot learn from
  // this count what was stored.
  EXPECT_EQ(r, json({{"success", false}, {"anchored", 0}, {"error", "积分不足"}, {"total", 16}, {"skippedLowFaces", 0},
                     {"insufficient_tokens", true}}));
  EXPECT_EQ(nameOf(1), "张三");
}
