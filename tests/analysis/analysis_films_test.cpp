// The chunked run over the film kinds users import: a file without a picture or too short for a
// piece is refused at the start and leaves nothing stored; a piece whose cut fails is a failed
// piece whose error is ffmpeg's own reason.
#include <filesystem>

#include "analysis/chunk_export.h"
#include "analysis/control.h"
#include "core/files.h"
#include "media/probe.h"
#include "tests/analysis/analysis_support.h"
#include "tests/support/film_kinds.h"

namespace q::testing {
namespace {

namespace fs = std::filesystem;

class ChunkedFilms : public AnalysisTest {
 protected:
  std::string made(FilmKind k) {
    const std::string path = makeFilm(appDir / "films", k);
    EXPECT_FALSE(path.empty()) << filmKind(k).name;
    return path;
  }
  json start(const std::string& code, const std::string& video, bool fresh = true) {
    codes.push_back(code);
    return json::parse(fresh ? StartChunkedAnalysis(app, video, code, "tok", fb.url())
                             : ResumeChunkedAnalysis(app, video, code, "tok", fb.url()));
  }
  std::vector<json> eventsOf(const std::string& code) const {
    std::vector<json> out;
    for (const auto& e : progress())
      if (e.value("code", "") == code) out.push_back(e);
    return out;
  }
};

}  // namespace

TEST_F(ChunkedFilms, NoPictureOrNoPieceIsRefusedAtTheStartAndNothingIsStored) {
  auto lengthOf = [](const std::string& film) {
    auto f = probeFilm(film);
    return f.ok() ? f->duration : -1;
  };
  struct Case {
    FilmKind kind;
    std::string code;
  } cases[] = {{FilmKind::AudioOnly, "a1"}, {FilmKind::HalfSecond, "a2"}, {FilmKind::OneFrame, "a3"}};
  for (const auto& c : cases) {
    const std::string film = made(c.kind);
    const std::string why =
        c.kind == FilmKind::AudioOnly ? std::string(kNoPictureMessage) : filmTooShortMessage(lengthOf(film));
    for (bool fresh : {true, false}) {
      SCOPED_TRACE(std::string(filmKind(c.kind).name) + (fresh ? ", fresh" : ", resumed"));
      EXPECT_EQ(start(c.code, film, fresh), (json{{"success", false}, {"error", why}}));
      EXPECT_TRUE(waitForAnalysisIdle(app, c.code, 10s));
      EXPECT_TRUE(eventsOf(c.code).empty());
      // No state stored (no "done"), no stored results cleared, no piece folder.
      EXPECT_TRUE(svc().stateHistory(c.code).empty()) << svc().stateHistory(c.code);
      EXPECT_EQ(svc().clears(c.code), 0);
      EXPECT_FALSE(fs::exists(appDir / "projects" / c.code / "chunk"));
    }
  }
  // Cutting a sound-only file into the back end's segments is refused as well.
  EXPECT_EQ(json::parse(ExportVideoChunks(app, made(FilmKind::AudioOnly), "a4", "tok", fb.url())),
            (json{{"success", false}, {"error", kNoPictureMessage}}));
  EXPECT_TRUE(fb.requestsTo("/desktop/video/analysis/segments").empty());
  EXPECT_FALSE(fs::exists(appDir / "projects" / "a4"));
}

TEST_F(ChunkedFilms, AStreamStartingLateWithOneKeyframeIsAnalysed) {
  ASSERT_EQ(start("l1", made(FilmKind::LateStart))["success"], true);
  ASSERT_TRUE(waitForEnd("l1"));
  EXPECT_EQ(endEvent("l1"), (json{{"code", "l1"}, {"done", true}, {"progress", 100}, {"message", "视频分片识别完成"}}));
  EXPECT_EQ(committed(), (std::vector<int>{0}));
}

TEST_F(ChunkedFilms, APieceCutWithoutAPictureIsCaughtWhereItIsCut) {
  // Resumed at 1 s of a stream whose only keyframe is at its start: ffmpeg's seek finds nothing
  // to decode there and ends well with an empty piece.
  svc().seedState("k1", {{"currentIndex", 0}, {"nextStartSec", 1}});
  ASSERT_EQ(start("k1", made(FilmKind::LateStart), false)["success"], true);
  ASSERT_TRUE(waitForEnd("k1"));
  auto cut = withStatus("export_error");
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_NE(cut[0]["segError"].get<std::string>().find("切出的片段没有画面（00:00:01.000 - "), std::string::npos)
      << cut[0]["segError"];
  const json end = endEvent("k1");
  EXPECT_EQ(end["failed_segments"].size(), 1u) << end;
  EXPECT_TRUE(fb.requestsTo("/desktop/video/analyze").empty());
}

TEST_F(ChunkedFilms, APieceThatCannotBeCutIsAFailedPieceAndSaysWhy) {
  // The real ffmpeg, asked for one more output it cannot open: the cut fails the way a full or
  // missing disk makes it fail, in ffmpeg's own words.
  const fs::path wrapper = appDir / "bin" / "ffmpeg";
  fs::create_directories(wrapper.parent_path());
  ASSERT_TRUE(writeFile(wrapper, "#!/bin/sh\nexec /usr/bin/ffmpeg \"$@\" -f mp4 /nonexistent-folder/cut.mp4\n", 0755).ok());
  ASSERT_EQ(start("c1", made(FilmKind::Portrait))["success"], true);
  ASSERT_TRUE(waitForEnd("c1"));
  auto cut = withStatus("export_error");
  ASSERT_EQ(cut.size(), 1u);
  const std::string segError = cut[0]["segError"];
  EXPECT_EQ(segError.rfind("导出识别片段失败(段1): exit status 1\n", 0), 0u) << segError;
  EXPECT_NE(segError.find("/nonexistent-folder/cut.mp4: No such file or directory"), std::string::npos) << segError;
  EXPECT_EQ(segError.find("ffmpeg version"), std::string::npos) << segError;
  EXPECT_EQ(endEvent("c1"), (json{{"code", "c1"},
                                 {"done", true},
                                 {"progress", 100},
                                 {"failed_segments", {0}},
                                 {"message", "视频分片识别完成，但第 1 段识别失败，可在识别结果页重试失败段落"}}));
  // The resume point stays before the piece: it is cut again, never passed as analysed.
  EXPECT_EQ(svc().stateHistory("c1").back()["nextStartSec"], 0);
  EXPECT_TRUE(fb.requestsTo("/desktop/video/analyze").empty());
  EXPECT_TRUE(liveChildren().empty());
}

}  // namespace q::testing
