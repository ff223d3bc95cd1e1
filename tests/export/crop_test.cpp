// The crop job against real ffmpeg: a cut with progress and its end, cancel, the start checks
// and the shared cancel rule.
#include "export/crop.h"

#include "export/clip_export.h"
#include "tests/export/export_support.h"

namespace q::testing {
namespace {

class CropTest : public ExportTest {
 protected:
  std::string request(double start, double end, const std::string& extra = "") {
    json r = {{"inputPath", exportFixture("film720.mp4")},
              {"outputPath", (out / "cut.mp4").string()},
              {"startSec", start},
              {"endSec", end},
              {"fps", 10},
              {"rawFps", 25},
              {"height", 360},
              {"rawHeight", 720},
              {"rawWidth", 1280}};
    if (!extra.empty()) r.update(json::parse(extra));
    return r.dump();
  }
};

TEST_F(CropTest, CutWithProgressAndEnd) {
  const std::string id = StartCropVideo(app, request(2, 6));
  const json end = waitEnd("crop-video-progress", id);
  ASSERT_EQ(end.value("success", false), true) << end.dump();
  EXPECT_EQ(end["output"], (out / "cut.mp4").string());
  EXPECT_EQ(end["progress"], 100);
  EXPECT_FALSE(registered(id));
  const auto starts = stages("crop-video-progress", id, "start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_DOUBLE_EQ(starts[0]["duration"].get<double>(), 4);
  EXPECT_FALSE(stages("crop-video-progress", id, "encoding").empty());
  EXPECT_EQ(stages("crop-video-progress", id, "finalize").size(), 1u);
  const auto v = probeStreamOf((out / "cut.mp4").string(), "v");
  EXPECT_EQ(v.height, 360);
  EXPECT_EQ(v.width, 640);
  EXPECT_EQ(v.frames, 40);
  EXPECT_FALSE(fs::exists(out / "cut.mp4.crop_tmp.mp4"));
  EXPECT_TRUE(recordedWork().empty());
}

TEST_F(CropTest, CancelDeletesTheOutput) {
  const std::string id = StartCropVideo(app, request(0, 30, R"({"preset":"veryslow","height":720,"rawHeight":360})"));
  ASSERT_TRUE(sink->waitFor(
      "crop-video-progress", [&](const json& d) { return d.value("stage", "") == "encoding"; },
      std::chrono::seconds(60)));
  // The work file beside the output is recorded while the job writes it.
  EXPECT_EQ(recordedWork(), std::vector<std::string>{(out / ("cut.mp4." + id + ".crop_tmp.mp4")).string()});
  // The crop wording; the id of any export job kind is cancelled through it.
  EXPECT_EQ(CancelExportClipVideo(app, id), R"({"success":true,"message":"已请求取消导出任务"})");
  const json end = waitEnd("crop-video-progress", id);
  EXPECT_EQ(end.value("cancelled", false), true) << end.dump();
  EXPECT_FALSE(fs::exists(out / "cut.mp4"));
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_EQ(CancelCropVideo(app, id), R"({"success":false,"message":"未找到对应的裁剪任务"})");
  EXPECT_TRUE(recordedWork().empty());
}

TEST_F(CropTest, StartChecks) {
  struct Case {
    std::string request, error;
  };
  const std::vector<Case> cases = {
      {request(3, 3), "结束时间必须大于开始时间"},
      {request(0, 1, R"({"outputPath":""})"), "请先选择视频文件并指定输出路径"},
      {request(0, 1, R"({"fps":29.97})"), "参数解析失败: "},
      {request(0, 1, R"({"outputPath":")" + exportFixture("film720.mp4") + R"("})"), "输出文件不能与源文件相同"},
      {request(0, 1, R"({"inputPath":"concat:a.mp4|b.mp4"})"), "源视频文件不存在: concat:a.mp4|b.mp4"},
      {request(0, 2147483648.0), "endSec 超出范围: 2147483648"},
      {request(0, 2, R"({"fps":100000})"), "fps 超出范围: 100000"},
  };
  for (const auto& c : cases) {
    const std::string id = StartCropVideo(app, c.request);
    EXPECT_EQ(id.rfind("crop-", 0), 0u);
    const json end = waitEnd("crop-video-progress", id, std::chrono::seconds(30));
    EXPECT_EQ(end.value("failed", false), true);
    EXPECT_EQ(end.value("error", "").rfind(c.error, 0), 0u) << end.dump();
    EXPECT_FALSE(registered(id));
  }
  EXPECT_EQ(CancelMontageVideo(app, "crop-1-2"), R"({"success":false,"message":"未找到对应的导出任务"})");
}

}  // namespace
}  // namespace q::testing
