// What reaches ffmpeg and ffprobe: a film path from the page or a stored record only as an
// existing regular file ("file:" + its absolute path), never a URL or protocol text; project
// folders and the proxy's output folder only through the project check.
#include <algorithm>
#include <functional>
#include <future>

#include "core/job_slot.h"
#include "media/ffmpeg_paths.h"
#include "media/frame_detect.h"
#include "media/metadata.h"
#include "media/probe.h"
#include "media/proxy.h"
#include "media/scenes.h"
#include "media/segment_split.h"
#include "media/shots.h"
#include "media/stills.h"
#include "media/subtitle_position.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/library/special_files.h"
#include "tests/media/media_support.h"
#include "tests/support/places.h"

using namespace q;
using namespace q::testing;
using namespace std::chrono_literals;
using fake::FakeBackend;
using fake::Reply;
namespace fs = std::filesystem;

namespace {

// Picks the first executable in the two system folders. The full path matters because the wrappers
// written in SetUp carry the same names as the tools they start. Without a hit the bare name is
// left to the shell's lookup.
std::string realTool(const std::string& name) {
  for (const char* dir : {"/usr/bin/", "/usr/local/bin/"}) {
    const std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return name;
}

// A file that is missing or cannot be read gives an empty text, so comparing the run log with ""
// also holds when no tool ever created it. The cap is 2^30 bytes, 1 GiB.
std::string textOf(const fs::path& p) {
  auto t = readRegularFile(p, std::size_t{1} << 30);
  return t.ok() ? *t : "";
}

// What one operation made of a refused input: refused or not, and the message when it has one.
struct Outcome {
  bool refused = false;
  std::string message;
};

// The answer must be a JSON object with "success" in it, since operator[] on a const json does not
// add a missing key. A missing "error" gives an empty message.
Outcome fromAnswer(const std::string& answer) {
  const json j = json::parse(answer);
  return {j["success"] == false, j.value("error", "")};
}

// Drops the value and keeps the verdict, so results of different types fit one table of
// operations. error() is asked for on a failed result alone.
template <typename T>
Outcome fromResult(const Result<T>& r) {
  return {!r.ok(), r.ok() ? "" : r.error().message()};
}

}  // namespace

// Fixture that shows whether a tool was started. The ffmpeg and ffprobe in appDir/bin are wrappers
// that note their arguments in one log and then become the real tool: a refused input must leave
// the log empty, while an accepted film still gets real answers. The fake back end serves the
// operations that take an address and records their requests.
class FilmInputs : public MediaTest {
 protected:
  void SetUp() override {
    MediaTest::SetUp();
    ASSERT_GT(fb.start(), 0);
    // The tools as they are, each start noted first.
    for (const char* tool : {"ffmpeg", "ffprobe"}) {
      // "$*" joins the arguments into one log line, while "$@" hands them on separately, so a path
      // with a space stays one argument. exec puts the tool in the shell's place, so a signal or
      // exit status belongs to the tool itself.
      writeScript(appDir / "bin" / tool,
                  "echo \"$*\" >> '" + runLog().string() + "'\nexec " + realTool(tool) + " \"$@\"");
    }
  }
  fs::path runLog() const { return appDir / "tool-runs.log"; }
  fs::path project(const std::string& code) const {
    const fs::path p = appDir / "projects" / code;
    fs::create_directories(p);
    return p;
  }
  FakeBackend fb;
};

TEST_F(FilmInputs, ProtocolTextsFoldersAndDevicesAreRefusedBeforeAnyRun) {
  const std::string film = fixture("cuts60.mp4");
  const std::string url = fb.url() + "/x.mp4";
  // The address really answers, so an operation that fetched it would leave a request to be found
  // below instead of failing unnoticed.
  fb.on("GET", "/x.mp4", Reply{200, "not a film", "video/mp4"});
  fb.on("POST", "/desktop/image/subtitlePosition", Reply::envelope({{"position", 80}}));
  // Segment 0 runs from 0 to 10 s, so DetectScenesInSegment has a segment to work on and gets as
  // far as the film path.
  fb.on("GET", "/desktop/video/analysis/segments",
        Reply::envelope({{"segments", json::array({{{"index", 0}, {"start_time", "00:00:00.000"},
                                                     {"end_time", "00:00:10.000"}}})}}));
  const std::string shots = project("P1").string();
  const std::string proxyOut = project("P2").string();

  struct Op {
    const char* name;
    bool namesPath;  // a message that names the refused path
    std::function<Outcome(const std::string&)> run;
  };
  const std::vector<Op> ops = {
      {"DetectShots", true, [&](const std::string& in) { return fromAnswer(DetectShots(app, in, shots, "P1")); }},
      {"DetectScenes/ffmpeg", true, [&](const std::string& in) { return fromAnswer(DetectScenes(app, in, "", "P1")); }},
      {"DetectScenes/detector", true,
       [&](const std::string& in) {
         installScenedetect("stdout");
         Outcome o = fromAnswer(DetectScenes(app, in, "", "P1"));
         fs::remove(appDir / "bin" / "scenedetect");
         return o;
       }},
      {"GenerateProxyVideo", true,
       [&](const std::string& in) { return fromAnswer(GenerateProxyVideo(app, in, proxyOut, "P2")); }},
      {"GetVideoMetadata", true, [](const std::string& in) { return fromResult(GetVideoMetadata(in)); }},
      {"DetectSubtitlePosition", true,
       [&](const std::string& in) { return fromAnswer(DetectSubtitlePosition(in, "[1]", "tok", fb.url())); }},
      {"DetectScenesInSegment", true,
       [&](const std::string& in) {
         // Here the path comes from the back end's setting, so the reply is set anew for each
         // input. This test makes no folder for P3, and the check after the loops wants no chunk
         // folder there either.
         fb.on("GET", "/desktop/project/setting", Reply::envelope({{"value", in}}));
         return fromAnswer(DetectScenesInSegment("P3", 0, "tok", fb.url()));
       }},
      {"probeVideoDuration", true, [](const std::string& in) { return fromResult(probeVideoDuration(in)); }},
      {"probeMediaDuration", true, [](const std::string& in) { return fromResult(probeMediaDuration(in)); }},
      {"getVideoResolution", true, [](const std::string& in) { return fromResult(getVideoResolution(in)); }},
      {"probeVideoSize", true, [](const std::string& in) { return fromResult(probeVideoSize(findFFprobe(), in)); }},
      {"getVideoDimensions", false,
       [](const std::string& in) { return Outcome{getVideoDimensions(in) == std::make_pair(0, 0), ""}; }},
      {"detectBlackBars", false,
       [](const std::string& in) { return Outcome{detectBlackBars(in, 10) == std::make_pair(0, 0), ""}; }},
      {"detectHardSubtitle", true,
       [](const std::string& in) {
         // There is no error value here: a refusal is a band from 0 to 0, with the reason in the
         // report.
         const SubtitleBand b = detectHardSubtitle(in, 180, 10);
         return Outcome{b.top == 0 && b.bottom == 0, b.report};
       }},
      {"grabBandFrame", false, [](const std::string& in) { return Outcome{grabBandFrame(in, 1).empty(), ""}; }},
      {"grabBandFrames", false,
       [](const std::string& in) {
         // all_of is true for an empty list too, so no frames and a list of empty frames both
         // count as refused.
         const auto frames = grabBandFrames(in, 10, 2);
         return Outcome{std::all_of(frames.begin(), frames.end(), [](const auto& f) { return f.empty(); }), ""};
       }},
      {"extractFrameDataURL", false, [](const std::string& in) { return fromResult(extractFrameDataURL(in, 640, 1)); }},
      {"splitPieceClip", true,
       [](const std::string& in) {
         return fromResult(splitPieceClip(in, 0, 0, "00:00:00.000", "00:00:10.000", nullptr, SsimMode::Batch));
       }},
      {"frameSimilarity", false,
       [](const std::string& in) { return Outcome{!frameSimilarity(in, in, nullptr).has_value(), ""}; }},
  };
  // ffmpeg reads concat:, subfile, and data: as protocols, and the first two point at a film that
  // exists, so a tool given the raw text could open it. The last three are plain paths that name a
  // folder, nothing, and a device without an end.
  const std::vector<std::string> inputs = {
      url,
      "concat:" + film + "|" + film,
      "subfile,,start,0,end,0,,:" + film,
      "data:video/mp4;base64,AAAAIGZ0eXBpc29t",
      appDir.string(),  // a folder
      fixture("nope.mp4"),
      "/dev/zero",
  };
  for (const auto& op : ops) {
    for (const auto& in : inputs) {
      const Outcome o = op.run(in);
      EXPECT_TRUE(o.refused) << op.name << " ran with " << in << ": " << o.message;
      if (op.namesPath) {
        EXPECT_NE(o.message.find(in), std::string::npos) << op.name << ": " << o.message;
      }
    }
  }
  EXPECT_EQ(textOf(runLog()), "") << "a tool was started";
  EXPECT_FALSE(fs::exists(appDir / "bin" / "scenedetect.args")) << "the scene detector was started";
  EXPECT_TRUE(fb.requestsTo("/x.mp4").empty());
  EXPECT_TRUE(fb.requestsTo("/desktop/image/subtitlePosition").empty());
  EXPECT_FALSE(fs::exists(appDir / "projects" / "P2" / "proxy"));
  EXPECT_FALSE(fs::exists(appDir / "projects" / "P3" / "chunk"));

  // A film that is a regular file still runs, and ffprobe and ffmpeg get the "file:" form of the
  // descriptor it was checked on.
  auto r = json::parse(DetectShots(app, film, shots, "P1"));
  ASSERT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["totalShots"], 2);
  const std::string runs = textOf(runLog());
  // For process 4242 this is "file:/proc/4242/fd/", with the descriptor number after it. The id is
  // that of the test process, which holds the file open; /proc/self would mean the tool once the
  // tool reads it.
  const std::string held = "file:/proc/" + std::to_string(::getpid()) + "/fd/";
  EXPECT_NE(runs.find("-show_format " + held), std::string::npos) << runs;
  EXPECT_NE(runs.find("-i " + held), std::string::npos) << runs;
  // The film's own name must be absent, so what the tools read is the file that was checked, even
  // if the name has come to stand for another.
  EXPECT_EQ(runs.find(film), std::string::npos) << runs;
}

TEST_F(FilmInputs, ProbesTakeTheFileFormOfARegularFileAsItIs) {
  // Callers that made a file hand over its ffmpegFilePath form.
  auto d = probeVideoDuration(ffmpegFilePath(fixture("cuts60.mp4")));
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_NEAR(*d, 60, 0.1);
  // A device, a folder, a relative path, a missing file and a path through "..": the prefix alone
  // does not let an input pass. The message quotes it with the prefix still on.
  const std::vector<std::string> refused = {"file:/dev/zero", "file:" + appDir.string(), "file:cuts60.mp4",
                                            "file:" + fixture("nope.mp4"), "file:" + fixture("x/../cuts60.mp4")};
  for (const auto& in : refused) {
    auto r = probeVideoDuration(in);
    ASSERT_FALSE(r.ok()) << in;
    EXPECT_EQ(r.error().message(), "视频文件不存在或不是普通文件: " + in);
  }
}

TEST_F(FilmInputs, TheSceneDetectorGetsTheAbsolutePath) {
  installScenedetect("stdout");
  const fs::path dir = appDir / "films";
  fs::create_directories(dir);
  fs::copy_file(fixture("cuts60.mp4"), dir / "c.mp4");
  const fs::path old = fs::current_path();
  // The working folder belongs to the whole process, so it is put back right after the call and
  // before the first ASSERT, which could leave the test early.
  fs::current_path(dir);
  // Read back from the system instead of taken from dir, because the two differ when a link lies
  // on the way to appDir.
  const std::string expected = (fs::current_path() / "c.mp4").string();
  auto r = json::parse(DetectScenes(app, "./c.mp4", "", "p"));
  fs::current_path(old);
  ASSERT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["totalScenes"], 3);
  const std::string args = textOf(appDir / "bin" / "scenedetect.args");
  EXPECT_TRUE(startsWith(args, "-i\n" + expected + "\n")) << args;
}

// ---------------------------------------------------------------- project folders

TEST_F(FilmInputs, ProxyOutputFolderMustBeAProjectFolderWithoutLinks) {
  const fs::path elsewhere = appDir / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(writeFile(q::testing_support::placeOf(elsewhere / "proxy.mp4"), "keep", 0644).ok());
  // The link sits at two depths: as the proxy folder inside a real project, and as the project
  // folder itself. Both lead to the folder whose proxy.mp4 must survive.
  fs::create_directory_symlink(elsewhere, project("P1") / "proxy");
  fs::create_directory_symlink(elsewhere, appDir / "projects" / "linked");
  struct Case {
    std::string dir;
    std::string why;  // how the refusal ends
  } cases[] = {
      {(appDir / "outside").string(), "非法的项目目录路径"},
      {(appDir / "projects" / "P0" / ".." / ".." / "outside").string(), "非法的项目目录路径"},
      {(appDir / "projects").string(), "非法的项目目录路径"},
      {(appDir / "projects" / "linked").string(),
       "项目目录中的链接不可使用: " + (appDir / "projects" / "linked").string()},
      {(appDir / "projects" / "P1").string(),
       "项目目录中的链接不可使用: " + (appDir / "projects" / "P1" / "proxy").string()},
  };
  // The second case climbs out step by step: projects/P0/.. is projects, the next .. is appDir,
  // and outside lies beside projects. The third names the projects folder itself, which is no
  // project. The refusal repeats the folder as it was given, with its dots.
  for (const auto& c : cases) {
    auto r = json::parse(GenerateProxyVideo(app, fixture("wide804.mov"), c.dir, "c"));
    EXPECT_EQ(r["success"], false) << c.dir;
    EXPECT_EQ(r["error"], "输出目录不可用: " + c.dir + ": " + c.why);
    EXPECT_EQ(r["proxyPath"], "");
  }
  EXPECT_FALSE(fs::exists(appDir / "outside"));
  EXPECT_EQ(textOf(elsewhere / "proxy.mp4"), "keep");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
  // Only the source probe ran; no encode started.
  EXPECT_EQ(textOf(runLog()).find("libx264"), std::string::npos);
}

TEST_F(FilmInputs, CancelLeavesAProxyFolderSwappedForALinkAlone) {
  // -re makes ffmpeg read the film at its own speed, so the encode is still running when the
  // folder is swapped and the cancel arrives. This replaces the logging wrapper from SetUp.
  writeScript(appDir / "bin" / "ffmpeg", "exec " + realTool("ffmpeg") + " -re \"$@\"");
  const fs::path dir = project("P1");
  auto job = std::async(std::launch::async, [&] {
    return json::parse(GenerateProxyVideo(app, fixture("tall600.mp4"), dir.string(), "P1"));
  });
  // The first progress event for P1 shows that the encode has begun and its folder stands, which
  // the rename below needs. Should the wait fail, the future's destructor still waits for the job.
  ASSERT_TRUE(sink->waitFor("proxy-video-progress", [](const json& j) { return j["code"] == "P1"; }, 60s));
  // While the encode runs, "proxy" becomes a link to a folder outside holding a proxy.mp4.
  const fs::path elsewhere = appDir / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(writeFile(q::testing_support::placeOf(elsewhere / "proxy.mp4"), "keep", 0644).ok());
  // The rename takes the unfinished output along, and the link then stands at the path the job
  // started with. A clean-up going by that path would reach the outside proxy.mp4.
  fs::rename(dir / "proxy", dir / "proxy.old");
  fs::create_directory_symlink(elsewhere, dir / "proxy");

  EXPECT_EQ(CancelProxyVideo(app), R"({"success":true,"message":"已取消代理视频生成"})");
  auto r = job.get();
  EXPECT_EQ(r["cancelled"], true);
  EXPECT_EQ(textOf(elsewhere / "proxy.mp4"), "keep");
  EXPECT_EQ(runningJobs(app.media.proxy), 0u);
}

TEST_F(FilmInputs, LinkedShotsFileIsNeitherWrittenNorRead) {
  const fs::path dir = project("P1");
  const fs::path outside = appDir / "outside.json";
  // Valid shots with one entry, so a read that followed the link would succeed and be noticed.
  const std::string kept = R"({"shots":[{"start":"00:00:01.000"}],"totalShots":1})";
  ASSERT_TRUE(writeFile(q::testing_support::placeOf(outside), kept, 0644).ok());
  fs::create_symlink(outside, dir / "detected_shots.json");
  const std::string refusal = "项目目录中的链接不可使用: " + (dir / "detected_shots.json").string();

  auto r = json::parse(DetectShots(app, fixture("flat.mp4"), dir.string(), "P1"));
  EXPECT_EQ(r["success"], true) << r["error"];
  EXPECT_EQ(r["saveMsg"], "写入 detected_shots.json 失败: " + refusal);
  EXPECT_EQ(textOf(outside), kept);
  EXPECT_EQ(json::parse(GetDetectedShots(dir.string()))["error"], "读取 detected_shots.json 失败: " + refusal);

  // A project folder that is itself a link outside is refused as a link.
  fs::create_directory_symlink(appDir, appDir / "projects" / "P2");
  r = json::parse(DetectShots(app, fixture("flat.mp4"), (appDir / "projects" / "P2").string(), "P2"));
  EXPECT_EQ(r["saveMsg"],
            "写入 detected_shots.json 失败: 项目目录中的链接不可使用: " + (appDir / "projects" / "P2").string());
  EXPECT_FALSE(fs::exists(appDir / "detected_shots.json"));
}

TEST_F(FilmInputs, LinkedChunkFolderIsRefusedBeforeAnyRun) {
  const fs::path elsewhere = appDir / "elsewhere";
  fs::create_directories(elsewhere);
  // A real film under the name looked up for segment 0, so the refusal cannot come from a missing
  // piece.
  fs::copy_file(fixture("cuts60.mp4"), elsewhere / "chunk_000.mp4");
  fs::create_directory_symlink(elsewhere, project("P1") / "chunk");
  fs::create_directory_symlink(elsewhere, appDir / "projects" / "P2");
  fb.on("GET", "/desktop/project/setting", Reply::envelope({{"value", fixture("cuts60.mp4")}}));
  fb.on("GET", "/desktop/video/analysis/segments",
        Reply::envelope({{"segments", json::array({{{"index", 0}, {"start_time", "00:00:00.000"},
                                                     {"end_time", "00:00:10.000"}}})}}));
  struct Case {
    std::string code, error;
  } cases[] = {
      {"P1", "读取段落切片失败: 项目目录中的链接不可使用: " + (appDir / "projects" / "P1" / "chunk").string()},
      {"P2", "读取段落切片失败: 项目目录中的链接不可使用: " + (appDir / "projects" / "P2").string()},
  };
  for (const auto& c : cases) {
    auto r = json::parse(DetectScenesInSegment(c.code, 0, "tok", fb.url()));
    EXPECT_EQ(r["success"], false) << c.code;
    EXPECT_EQ(r["error"], c.error);
  }
  EXPECT_EQ(textOf(runLog()), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(elsewhere), fs::directory_iterator()), 1);
}

TEST_F(FilmInputs, AFilmThatIsNoRegularFileIsNamedAsWhatItIs) {
  fb.on("GET", "/desktop/video/analysis/segments",
        Reply::envelope({{"segments", json::array({{{"index", 0}, {"start_time", "00:00:00.000"},
                                                     {"end_time", "00:00:10.000"}}})}}));
  const std::string shots = project("P1").string();
  const std::string proxyOut = project("P2").string();
  struct Op {
    const char* name;
    std::function<Outcome(const std::string&)> run;
  };
  const std::vector<Op> ops = {
      {"DetectShots", [&](const std::string& in) { return fromAnswer(DetectShots(app, in, shots, "P1")); }},
      {"DetectScenes", [&](const std::string& in) { return fromAnswer(DetectScenes(app, in, "", "P1")); }},
      {"GenerateProxyVideo", [&](const std::string& in) { return fromAnswer(GenerateProxyVideo(app, in, proxyOut, "P2")); }},
      {"GetVideoMetadata", [](const std::string& in) { return fromResult(GetVideoMetadata(in)); }},
      {"DetectSubtitlePosition",
       [&](const std::string& in) { return fromAnswer(DetectSubtitlePosition(in, "[1]", "tok", fb.url())); }},
      {"DetectScenesInSegment",
       [&](const std::string& in) {
         fb.on("GET", "/desktop/project/setting", Reply::envelope({{"value", in}}));
         return fromAnswer(DetectScenesInSegment("P3", 0, "tok", fb.url()));
       }},
      {"grabStill", [](const std::string& in) { return fromResult(grabStill(in, 1)); }},
      {"probeFilm", [](const std::string& in) { return fromResult(probeFilm(in)); }},
      {"probeVideoDuration", [](const std::string& in) { return fromResult(probeVideoDuration(in)); }},
      {"getVideoResolution", [](const std::string& in) { return fromResult(getVideoResolution(in)); }},
      {"splitPieceClip",
       [](const std::string& in) {
         return fromResult(splitPieceClip(in, 0, 0, "00:00:00.000", "00:00:10.000", nullptr, SsimMode::Batch));
       }},
  };
  const fs::path films = appDir / "films";
  fs::create_directories(films);
  for (const auto& kind : specialKinds()) {
    const fs::path at = films / "special.mp4";
    // Making a device node needs rights the test user may lack, so that kind may be skipped;
    // failing to make another kind stops the test.
    if (!makeSpecial(kind.kind, at)) {
      ASSERT_EQ(kind.kind, Special::Device) << "could not make it";
      continue;  // no right to make a device node here
    }
    for (const auto& op : ops) {
      SCOPED_TRACE(std::string(op.name) + ", " + kind.name);
      std::optional<Outcome> o;
      const auto answered = answerOf([&] {
        o = op.run(at.string());
        return std::string();
      });
      // Opening a pipe without a writer can block for good, so an operation that gives no answer
      // is a failure of its own. The check is fatal because o may be empty then.
      ASSERT_TRUE(answered.has_value()) << "did not answer";
      EXPECT_TRUE(o->refused);
      // What it is, not that it is missing.
      EXPECT_NE(o->message.find("不是普通文件: " + at.string()), std::string::npos) << o->message;
      EXPECT_EQ(o->message.find("不存在"), std::string::npos) << o->message;
    }
    // The kinds share one name, which has to be free for the next.
    removeSpecial(at);
  }
  // A film that is really missing keeps its words.
  for (const auto& op : ops) {
    const Outcome o = op.run((films / "gone.mp4").string());
    EXPECT_TRUE(o.refused) << op.name;
    EXPECT_TRUE(o.message.find("不存在") != std::string::npos || o.message.find("No such file") != std::string::npos)
        << op.name << ": " << o.message;
  }
  EXPECT_EQ(textOf(runLog()), "") << "a tool was started";
}

TEST_F(FilmInputs, APieceOfTheProjectIsReadThroughItsFolderAsTheFileItIs) {
  fb.on("GET", "/desktop/project/setting", Reply::envelope({{"value", fixture("cuts60.mp4")}}));
  fb.on("GET", "/desktop/video/analysis/segments",
        Reply::envelope({{"segments", json::array({{{"index", 0}, {"start_time", "00:00:00.000"},
                                                     {"end_time", "00:00:10.000"}}})}}));
  const fs::path chunk = project("P1") / "chunk";
  fs::create_directories(chunk);
  // The name under which the piece of segment 0 is looked up. The film in the setting is a regular
  // file, so the error has to come from the piece.
  const fs::path piece = chunk / "chunk_000.mp4";
  for (const auto& kind : specialKinds()) {
    SCOPED_TRACE(kind.name);
    if (!makeSpecial(kind.kind, piece)) {
      ASSERT_EQ(kind.kind, Special::Device) << "could not make it";
      continue;
    }
    const auto answer = answerOf([&] { return DetectScenesInSegment("P1", 0, "tok", fb.url()); });
    ASSERT_TRUE(answer.has_value()) << "did not answer";
    const json r = json::parse(*answer);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], "读取段落切片失败: 不是普通文件: " + piece.string());
    removeSpecial(piece);
  }
  EXPECT_EQ(textOf(runLog()), "") << "a tool was started";

  // The piece itself: every run reads it through the descriptor it was checked on.
  fs::copy_file(fixture("cuts60.mp4"), piece);
  // This run writes to the log, so it has to follow the check that the refused kinds left it
  // empty.
  const json r = json::parse(DetectScenesInSegment("P1", 0, "tok", fb.url()));
  ASSERT_EQ(r["success"], true) << r["error"];
  const std::string runs = textOf(runLog());
  EXPECT_NE(runs.find("file:/proc/" + std::to_string(::getpid()) + "/fd/"), std::string::npos) << runs;
  EXPECT_EQ(runs.find(piece.string()), std::string::npos) << runs;
}

TEST_F(FilmInputs, ADetectedShotsNameHoldingNoFileIsReadAsWhatItIs) {
  const fs::path dir = project("P1");
  const fs::path file = dir / "detected_shots.json";
  for (const auto& kind : specialKinds()) {
    SCOPED_TRACE(kind.name);
    if (!makeSpecial(kind.kind, file)) {
      ASSERT_EQ(kind.kind, Special::Device) << "could not make it";
      continue;
    }
    // Read before the detection, whose save may put a regular file at this name.
    const auto answer = answerOf([&] { return GetDetectedShots(dir.string()); });
    ASSERT_TRUE(answer.has_value()) << "did not answer";
    const json r = json::parse(*answer);
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["error"], "读取 detected_shots.json 失败: 不是普通文件: " + file.string());
    // A detection's save replaces what stands at the name, never writes into it.
    const auto detected = answerOf([&] { return DetectShots(app, fixture("flat.mp4"), dir.string(), "P1"); });
    ASSERT_TRUE(detected.has_value()) << "did not answer";
    const json d = json::parse(*detected);
    EXPECT_EQ(d["success"], true) << d;
    // A regular file cannot take the place of a folder, so the save fails for that kind and names
    // the path; the detection still counts as a success.
    if (kind.kind == Special::Folder) {
      EXPECT_EQ(d["saveMsg"].get<std::string>().rfind("写入 detected_shots.json 失败: ", 0), 0u) << d;
      EXPECT_NE(d["saveMsg"].get<std::string>().find(file.string()), std::string::npos) << d;
    } else {
      EXPECT_EQ(d["saveMsg"], "已保存到 " + file.string());
      // symlink_status does not follow links, so a link to a regular file would not pass.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    }
    removeSpecial(file);
  }
}
