// Links planted in a project's chunk folder that point out of the program folder: the segment
// analysis, the chunk export and the chunked run refuse them with the project check's message,
// send nothing to the back end and leave what they point at alone.
#include <functional>
#include <map>

#include "analysis/chunk_export.h"
#include "analysis/control.h"
#include "analysis/segment.h"
#include "core/files.h"
#include "shell/projects.h"
#include "tests/analysis/analysis_support.h"

namespace q::testing {
namespace {

namespace fs = std::filesystem;

class ChunkLinks : public AnalysisTest {
 protected:
  void SetUp() override {
    AnalysisTest::SetUp();
    outside = appDir / "outside";
    fs::create_directories(outside);
    ASSERT_TRUE(writeFile(outside / "victim", "outside bytes", 0644).ok());
  }
  std::map<std::string, std::string> outsideNow() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(outside)) out[e.path().filename().string()] = *readFile(e.path());
    return out;
  }
  // Everything the operation answered and told the page, as one text.
  std::string analyze(const std::string& code) { return AnalyzeSegmentVideo(app, code, 0, "tok", fb.url()); }
  std::string exportChunks(const std::string& code) {
    std::string out = ExportVideoChunks(app, film("clip30.mp4"), code, "tok", fb.url());
    EXPECT_TRUE(sink->waitFor(
        "chunk-export-progress", [](const json& e) { return e.contains("done") || e.contains("cancelled"); }, 60s));
    for (const auto& e : sink->dataOf("chunk-export-progress")) out += e.dump();
    return out;
  }
  std::string run(const std::string& code) {
    codes.push_back(code);
    std::string out = StartChunkedAnalysis(app, film("clip30.mp4"), code, "tok", fb.url());
    EXPECT_TRUE(waitForEnd(code));
    for (const auto& e : progress()) out += e.dump();
    return out;
  }
  fs::path outside;
};

TEST_F(ChunkLinks, ALinkedChunkFolderOrFileIsRefusedAndItsTargetKept) {
  struct Case {
    const char* code;
    const char* planted;  // inside the project; the chunk folder links to the outside folder
    std::function<std::string(const std::string&)> op;
  };
  const auto A = [this](const std::string& c) { return analyze(c); };
  const auto E = [this](const std::string& c) { return exportChunks(c); };
  const auto R = [this](const std::string& c) { return run(c); };
  const Case cases[] = {
      {"k1", "chunk", A},
      {"k2", "chunk", E},
      {"k3", "chunk", R},
      {"k4", "chunk/chunk_000.mp4", A},
      {"k5", "chunk/chunk_000.mp4", E},
      {"k6", "chunk/chunk_000.annotated", A},
      {"k7", "chunk/chunk_000.annotated", E},
      {"k8", "chunk/chunk_000_mosaic_src.mp4", A},  // no piece file: the segment is cut again
  };
  const auto before = outsideNow();
  for (const auto& c : cases) {
    sink->clear();
    svc().seedProject(c.code, {{"video_path", film("clip30.mp4")},
                               {"segments", json::array({{{"index", 0},
                                                          {"start_time", "00:00:00.000"},
                                                          {"end_time", "00:00:02.000"}}})}});
    const fs::path link = projectDirOf(c.code) / c.planted;
    fs::create_directories(link.parent_path());
    if (std::string(c.planted) == "chunk") {
      fs::create_directory_symlink(outside, link);
    } else {
      fs::create_symlink(outside / "victim", link);
    }
    const std::string told = c.op(c.code);
    EXPECT_NE(told.find("项目目录中的链接不可使用: " + link.string()), std::string::npos) << c.code << ": " << told;
    EXPECT_EQ(outsideNow(), before) << c.code;
    EXPECT_TRUE(fs::is_symlink(link)) << c.code;
  }
  EXPECT_TRUE(svc().puts().empty());
  EXPECT_TRUE(fb.requestsTo("/desktop/video/analyze").empty());
}

}  // namespace
}  // namespace q::testing
