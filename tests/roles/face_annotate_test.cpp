/*
 * Checks that a film piece is replaced by a clip with boxes and role codes drawn on the faces, and
 * that the old piece stays when anything fails. The fixture builds a project with a role library
 * and a piece that is mere text, so one string comparison shows whether it was touched. annotate()
 * runs the whole path: sample frames, find faces, match them to the library, render. The expected
 * pictures come from perLabelScript, a simple script with two filters per label, and are compared
 * by frame checksums. The render tests skip detection and give hand-made annotations to
 * buildAnnotationScripts. Limits and semaphores are global, so tests must give back what they
 * take.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/files.h"
#include "core/numbers.h"
#include "core/process.h"
#include "media/ffmpeg_paths.h"
#include "media/tools.h"
#include "ort_test_support.h"
#include "roles/embeddings.h"
#include "roles/face_annotate.h"
#include "roles/face_crops.h"
#include "roles/face_detector.h"
#include "roles/frame_files.h"
#include "roles/roles_db.h"
#include "shell/app.h"
#include "shell/globals.h"
#include "shell/projects.h"
#include "tests/roles/role_files.h"
#include "tests/support/waits.h"

using namespace q;
using namespace q::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs ffmpeg with the given arguments after the common ones. -nostdin keeps it from reading the
// terminal of the test run, and the log level leaves errors alone in r.err.
ProcessResult ffmpeg(std::vector<std::string> args) {
  ProcessOptions o;
  o.argv = {findFFmpeg(), "-nostdin", "-v", "error"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = 120s;
  return runProcess(o);
}

// The decoded frames of a clip, one checksum line each.
std::vector<std::string> frameSums(const fs::path& clip) {
  const ProcessResult r = ffmpeg({"-i", ffmpegFilePath(clip), "-map", "0:v", "-f", "framemd5", "-"});
  EXPECT_TRUE(r.ok()) << r.err;
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < r.out.size()) {
    std::size_t nl = r.out.find('\n', at);
    // A last line without a newline ends at the end of the text; `at` then passes the size and the
    // loop stops.
    if (nl == std::string::npos) nl = r.out.size();
    std::string line = r.out.substr(at, nl - at);
    // framemd5 starts its header lines with '#'; the rest are frames.
    if (!line.empty() && line[0] != '#') lines.push_back(line);
    at = nl + 1;
  }
  return lines;
}

// The one-filter-per-label script: a box and a label filter for every annotation, each enabled on
// its frame only.
std::string perLabelScript(const FaceAnnotateReport& rep) {
  // Doubles, because dividing the integer coordinates would give 0.
  const double W = rep.width, H = rep.height;
  // Scaling comes first and boxes are placed as fractions of the picture. -2 keeps the ratio with
  // an even width: 960 x 540 becomes 426 x 240.
  std::string s = "[0:v]scale=-2:240";
  for (const auto& a : rep.annotations) {
    // Four decimals: x1 = 100 of 960 gives 0.1042.
    const std::string x = formatFixed(a.x1 / W, 4), y = formatFixed(a.y1 / H, 4);
    const std::string w = formatFixed(a.x2 / W - a.x1 / W, 4), h = formatFixed(a.y2 / H - a.y1 / H, 4);
    const std::string k = std::to_string(a.frameIdx);
    // n counts frames from 0, like frameIdx. The quotes keep the comma inside eq() from ending the
    // filter.
    s += ",drawbox=x='iw*" + x + "':y='ih*" + y + "':w='iw*" + w + "':h='ih*" + h +
         "':color=white@0.95:t=2:enable='eq(n," + k + ")'";
    // The label goes above the box when there is room and below it otherwise: y1 = 40 puts it
    // above, y1 = 39 below.
    const std::string ly = a.y1 > 39 ? "main_h*" + y + "-th-6" : "main_h*" + formatFixed(a.y2 / H, 4) + "+6";
    // min() moves a label that would run over the right edge back inside, 4 pixels from it, which
    // is the width of the label's border.
    s += ",drawtext=font='Noto Sans CJK SC':text='" + a.roleCode + "':x='min(main_w*" + x + ",main_w-tw-4)':y='" +
         ly + "':fontsize=20:fontcolor=white:box=1:boxcolor=black@0.65:boxborderw=4:enable='eq(n," + k + ")'";
  }
  return s + "[v]";
}

}  // namespace

// Fixture with a project folder, one piece in it and the embedding model installed. Each test that
// needs roles calls makeLibrary first, as the set-up creates none.
class FaceAnnotate : public OrtTest {
 protected:
  void SetUp() override {
    OrtTest::SetUp();
    project = appDir / "projects" / "p1";
    // Characters that mean something to ffmpeg's filter graphs and sequence patterns.
    chunkDir = project / "chunk it's [a],b;c:d%05d";
    fs::create_directories(chunkDir);
    piece = chunkDir / "chunk_000.mp4";
    // Not a video: an unchanged "plain piece" proves that a failed call left the file alone.
    ASSERT_TRUE(writeFile(piece, "plain piece", 0644).ok());
    // The limits are global, so they are reset here and again in TearDown, whatever a test did to
    // them.
    faceAnnotateLimits() = FaceAnnotateLimits{};
    useRealLibrary();
    putModel("random_projection.onnx", "arcface.onnx");
  }
  void TearDown() override {
    faceAnnotateLimits() = FaceAnnotateLimits{};
    // Done while the project folder is still known, before the base class tears down.
    closeRolesDBHandles(project.string());
    OrtTest::TearDown();
  }

  // The role library: the astronaut's crops from two pictures, one role with `code`.
  void makeLibrary(const std::string& code) {
    const auto names = astronautFaceLibrary(project, project / "role_faces");
    ASSERT_FALSE(names.empty());
    RoleCluster r;
    r.ID = 1;
    r.Name = "宇航员";
    r.FaceCount = static_cast<std::int64_t>(names.size());
    r.Faces = names;
    r.Representative = names.front();
    r.RoleCode = code;
    auto db = openRolesDB(project.string());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(dbSaveRoles(**db, {r}).ok());
  }

  // Turns the plain paths into the place objects that annotateChunkFaces takes, the piece as a
  // path relative to the project. An error on the way is returned like one of the call itself.
  Status annotate(const std::string& source, double start, double duration, const ContextPtr& ctx = nullptr,
                  FaceAnnotateReport* report = nullptr) {
    auto projectPlaced = projectPlace(project);
    if (!projectPlaced.ok()) return projectPlaced.error();
    auto piecePlaced = projectPlaced->below(piece.lexically_relative(project));
    if (!piecePlaced.ok()) return piecePlaced.error();
    return annotateChunkFaces(app, ctx, source, *piecePlaced, *projectPlaced, start, duration, report);
  }
  // A piece that can't be read gives "", which fails the comparison with "plain piece".
  std::string pieceText() { return readFile(piece).ok() ? *readFile(piece) : ""; }
  // Only the piece is left in its folder.
  void expectNoTemporaries() { EXPECT_EQ(filesIn(chunkDir), std::set<std::string>{"chunk_000.mp4"}); }

  // One value of ffprobe's report on the piece's video stream.
  std::string probe(const std::string& entry) {
    ProcessOptions o;
    // -count_frames makes ffprobe decode the stream, without which nb_read_frames has no value.
    // The output format drops keys and wrappers, so the bare value is left.
    o.argv = {findFFprobe(), "-v", "error", "-count_frames", "-show_entries", entry, "-of",
              "default=noprint_wrappers=1:nokey=1", ffmpegFilePath(piece)};
    o.timeout = 60s;
    const ProcessResult r = runProcess(o);
    EXPECT_TRUE(r.ok()) << r.err;
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }

  fs::path project, chunkDir, piece;
  App app;
};

TEST_F(FaceAnnotate, BoxesTheRoleOnEvenFramesLikeAFilterPerLabel) {
  makeLibrary("AB23");
  FaceAnnotateReport rep;
  const Status st = annotate(film("astronaut30.mp4"), 0, 0, nullptr, &rep);
  ASSERT_TRUE(st.ok()) << st.error().message();
  expectNoTemporaries();

  // The clip: one frame a second for each of the 30 seconds, 240 rows high, no sound.
  EXPECT_EQ(rep.frames, 30);
  // The report's size is that of the sampled frames, in whose pixels the boxes are given, and not
  // that of the 240-row clip.
  EXPECT_EQ(rep.width, 960);
  EXPECT_EQ(rep.height, 540);
  EXPECT_EQ(probe("stream=nb_read_frames"), "30");
  EXPECT_EQ(probe("stream=r_frame_rate"), "1/1");
  EXPECT_EQ(probe("stream=height"), "240");
  // ffprobe prints one line per stream, so a sound stream would add a second one and break the
  // equality.
  EXPECT_EQ(probe("stream=codec_type"), "video");

  // Faces looked for on the even frames only, each found and labelled with the role's code, in
  // the box that detection gives on that frame.
  const fs::path own = appDir / "own_frames";
  fs::create_directories(own / "crops");
  const std::string pattern = ffmpegSequencePattern(own.string(), "frame_%06d.jpg");
  const auto input = ffmpegInputPath(film("astronaut30.mp4"));
  ASSERT_TRUE(input);
  // Samples again with the program's own arguments, since the call has removed its frames. Start 0
  // and duration 0 stand for the whole film.
  ASSERT_TRUE(ffmpeg(annotationSampleArgs(input->arg, pattern, 0, 0)).ok());
  // 30 frames have 15 even ones, 0 to 28.
  ASSERT_EQ(rep.annotations.size(), 15u);
  for (std::size_t i = 0; i < rep.annotations.size(); ++i) {
    const faceAnnotation& a = rep.annotations[i];
    EXPECT_EQ(a.frameIdx, static_cast<int>(2 * i));
    EXPECT_EQ(a.roleCode, "AB23");
    // frameIdx counts from 0 and the files from 1: frame 2 is the third file.
    const std::string name = roleFrameSequenceName(a.frameIdx + 1);
    const auto faces = detectFacesWithCrops((own / name).string(), (own / "crops").string(), name, *sharedFaceDetector());
    ASSERT_EQ(faces.size(), 1u) << name;
    EXPECT_EQ(std::vector<int>({a.x1, a.y1, a.x2, a.y2}),
              std::vector<int>({faces[0].x1, faces[0].y1, faces[0].x2, faces[0].y2}));
  }

  // The same pictures as a filter per label over the same frames.
  const fs::path script = appDir / "per_label.txt";
  ASSERT_TRUE(writeFile(script, perLabelScript(rep), 0644).ok());
  const fs::path ref = appDir / "reference.mp4";
  // Same frames and same render arguments as the program's, so a difference in the checksums can
  // come from the filter script alone.
  const ProcessResult r = ffmpeg(annotationRenderArgs(pattern, ffmpegFilePath(script), ffmpegFilePath(ref)));
  ASSERT_TRUE(r.ok()) << r.err;
  const auto want = frameSums(ref);
  // Checked before comparing, so that two empty lists can't pass as equal.
  ASSERT_EQ(want.size(), 30u);
  EXPECT_EQ(frameSums(piece), want);
  // ... and the even ones differ from the unlabelled frames.
  ASSERT_TRUE(writeFile(script, "[0:v]scale=-2:240[v]", 0644).ok());
  // Overwrites the script and the reference clip, whose checksums are already in `want`.
  ASSERT_TRUE(ffmpeg(annotationRenderArgs(pattern, ffmpegFilePath(script), ffmpegFilePath(ref))).ok());
  const auto bare = frameSums(ref);
  ASSERT_EQ(bare.size(), 30u);
  // Shows that labels were really drawn; had both scripts drawn nothing, the equality above would
  // hold too. Odd frames carry no label and are skipped.
  for (std::size_t k = 0; k < 30; k += 2) EXPECT_NE(bare[k], want[k]) << k;
}

TEST_F(FaceAnnotate, APieceOfTheFilmFromItsStart) {
  makeLibrary("AB23");
  FaceAnnotateReport rep;
  const Status st = annotate(film("astronaut30.mp4"), 10, 7, nullptr, &rep);
  ASSERT_TRUE(st.ok()) << st.error().message();
  EXPECT_EQ(rep.frames, 7);
  std::vector<int> at;
  for (const auto& a : rep.annotations) at.push_back(a.frameIdx);
  // Frame numbers count from the start of the piece, not of the film: second 10 is frame 0, and 7
  // frames have 4 even ones.
  EXPECT_EQ(at, (std::vector<int>{0, 2, 4, 6}));
  EXPECT_EQ(probe("stream=nb_read_frames"), "7");
  expectNoTemporaries();
}

TEST_F(FaceAnnotate, LibraryErrorsLeaveThePieceAlone) {
  // No library at all: nothing is created by reading.
  Status st = annotate(film("astronaut30.mp4"), 0, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "角色库为空");
  EXPECT_FALSE(fs::exists(project / "roles.db"));

  // Codes that are none: an empty one, page text, lower case, too short or too long.
  for (const std::string code : {"", "ab12", "AB1", "AB123", "A'B:", "AB,1"}) {
    SCOPED_TRACE(code);
    // Closed before the file is removed, so that the next opening gets the new database and not a
    // handle to the deleted one.
    closeRolesDBHandles(project.string());
    fs::remove_all(project / "role_faces");
    fs::remove(project / "roles.db");
    makeLibrary(code);
    st = annotate(film("astronaut30.mp4"), 0, 0);
    ASSERT_FALSE(st.ok());
    // The accepted form is that of AB23, four capitals or digits. A role with any other code is
    // left out, so no vector has a role to belong to.
    EXPECT_EQ(st.error().message(), "向量库与角色库无交集");
    EXPECT_EQ(pieceText(), "plain piece");
    expectNoTemporaries();
  }

  // Roles but no vectors: the store's own message.
  closeRolesDBHandles(project.string());
  // Takes the vectors away along with the roles; the crops in role_faces stay.
  fs::remove(project / "roles.db");
  {
    auto db = openRolesDB(project.string());
    ASSERT_TRUE(db.ok());
    RoleCluster r;
    r.ID = 1;
    r.RoleCode = "AB23";
    // The role has a valid code and a face name, so the missing vectors are the one thing left to
    // complain about.
    r.Faces = std::vector<std::string>{"x.jpg"};
    ASSERT_TRUE(dbSaveRoles(**db, {r}).ok());
  }
  st = annotate(film("astronaut30.mp4"), 0, 0);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "向量库为空，请先完成人物聚簇");
}

TEST_F(FaceAnnotate, NoFaceOfTheLibraryNoFrameOrToolFailsKeepThePiece) {
  makeLibrary("AB23");
  struct Case {
    std::string source;
    double start, duration;
    std::string error;  // the message's beginning
  };
  ASSERT_TRUE(writeFile(appDir / "notes.txt", "not a film", 0644).ok());
  // In order: frames without faces, a start after the end of the 30-second film, a file that
  // ffmpeg can't open as video, no file, and a folder in place of a file. The last two are refused
  // with the same message.
  for (const Case& c : std::vector<Case>{
           {film("gray92.mp4"), 0, 6, "本段无人脸匹配角色库，不标注"},
           {film("astronaut30.mp4"), 40, 5, "未截取到任何帧"},
           {(appDir / "notes.txt").string(), 0, 0, "截取标注帧失败: exit status 1, ffmpeg: "},
           {(appDir / "missing.mp4").string(), 0, 0, "截取标注帧失败: 视频文件不存在"},
           {appDir.string(), 0, 0, "截取标注帧失败: 视频文件不存在"},
       }) {
    SCOPED_TRACE(c.source);
    const Status st = annotate(c.source, c.start, c.duration);
    ASSERT_FALSE(st.ok());
    // Compares the beginning, as ffmpeg's own words follow in the third case.
    EXPECT_EQ(st.error().message().rfind(c.error, 0), 0u) << st.error().message();
    EXPECT_EQ(pieceText(), "plain piece");
    expectNoTemporaries();
  }
}

TEST_F(FaceAnnotate, AThirdCallWaitsAndItsCancelReturnsAtOnce) {
  makeLibrary("AB23");
  // Two calls under way.
  Semaphore& calls = faceAnnotateSemaphore();
  // The test holds both slots itself instead of running two real calls.
  ASSERT_TRUE(calls.tryAcquire());
  ASSERT_TRUE(calls.tryAcquire());
  auto [ctx, cancel] = withCancel(background());
  // The context is copied under a new name because C++17 lambdas can't capture a structured
  // binding.
  auto third = std::async(std::launch::async, [&, c = ctx] { return annotate(film("astronaut30.mp4"), 0, 4, c); });
  EXPECT_EQ(third.wait_for(400ms), std::future_status::timeout);
  const auto t0 = std::chrono::steady_clock::now();
  cancel();
  ASSERT_EQ(third.wait_for(2s), std::future_status::ready);
  // Both slots are still held, so it was the cancel that woke the call.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
  const Status st = third.get();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorKind::Cancelled)) << st.error().message();
  EXPECT_EQ(pieceText(), "plain piece");

  // A waiting call goes on once a slot is given back.
  auto fourth = std::async(std::launch::async, [&] { return annotate(film("astronaut30.mp4"), 0, 4); });
  EXPECT_EQ(fourth.wait_for(300ms), std::future_status::timeout);
  // Frees one slot, which the fourth call takes and gives back when it ends. The second slot is
  // returned after that, and the count at the end relies on both.
  calls.release();
  const Status done = fourth.get();
  calls.release();
  EXPECT_TRUE(done.ok()) << done.error().message();

  // A context that has ended already: not even a slot is taken.
  auto [ended, end] = withCancel(background());
  end();
  const Status st2 = annotate(film("astronaut30.mp4"), 0, 4, ended);
  ASSERT_FALSE(st2.ok());
  EXPECT_TRUE(st2.error().is(ErrorKind::Cancelled));
  // All slots are free again, so neither the finished calls nor the cancelled ones kept one.
  EXPECT_EQ(calls.available(), calls.capacity());
}

TEST_F(FaceAnnotate, CancelWhileSamplingLeavesThePieceAndNoTemporaries) {
  makeLibrary("AB23");
  auto [ctx, cancel] = withCancel(background());
  // Must match the folder name that the program gives its sampled frames. With another name the
  // canceller would find nothing and cancel after its full wait.
  const fs::path frames = piece.string() + "_anno_frames";
  // Counted before the canceller starts, so that its thread is not part of the number.
  const int threadsBefore = testing_support::threadsBeforeWork();
  std::thread canceller([&, cancel = cancel] {
    // Once ffmpeg has written a few frames.
    for (int i = 0; i < 3000; ++i) {
      // Gives no names as long as the folder does not exist, and the loop tries again. 3000 rounds
      // of 5 ms bound the wait to about 15 seconds, after which it cancels anyway.
      auto names = listJpgFiles(frames.string());
      if (names && names->size() >= 3) break;
      std::this_thread::sleep_for(5ms);
    }
    cancel();
  });
  const auto t0 = std::chrono::steady_clock::now();
  const Status st = annotate(film("astronaut300.mp4"), 0, 0, ctx);
  // Joined before any ASSERT can return: destroying a thread that is still joinable ends the
  // process.
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().is(ErrorKind::Cancelled)) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  EXPECT_EQ(pieceText(), "plain piece");
  expectNoTemporaries();
  // Nothing goes on writing after the call: once its ffmpeg and its threads have ended, still
  // nothing is left.
  EXPECT_TRUE(testing_support::workEnded("ffmpeg", threadsBefore))
      << testing_support::threadsRunning() << " threads, " << threadsBefore << " before the call";
  // Looked at again after the work has ended, since a late writer could have put files back after
  // the first look.
  expectNoTemporaries();
  EXPECT_EQ(faceAnnotateFrameSemaphore().available(), faceAnnotateFrameSemaphore().capacity());
}

// Slots that change their code, faces that come and go, frames next to each other and labels
// over and under their boxes: the same pictures as a filter per label.
TEST(FaceAnnotateRender, SlotsDrawWhatAFilterPerLabelDraws) {
  // The process id keeps test runs at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("quimbrel-annotate-render-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string pattern = ffmpegSequencePattern(dir.string(), "frame_%06d.jpg");
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=960x540:r=1:d=12", "-q:v", "5", pattern}).ok());

  FaceAnnotateReport rep;
  // Count and size must be those of the pictures generated above, because the boxes are turned
  // into fractions of them.
  rep.frames = 12;
  rep.width = 960;
  rep.height = 540;
  rep.annotations = {
      {0, "AB23", 100, 100, 300, 300}, {0, "CD34", 500, 20, 700, 220},  {1, "CD34", 120, 110, 320, 310},
      {2, "EF56", 400, 300, 600, 500}, {4, "AB23", 10, 39, 210, 239},   {4, "CD34", 600, 40, 800, 240},
      {4, "GH78", 300, 200, 500, 400}, {4, "GH78", 700, 300, 940, 530}, {5, "AB23", 900, 50, 960, 150},
      {8, "CD34", 0, 0, 160, 160},     {8, "AB23", 150, 10, 310, 170},  {11, "EF56", 800, 400, 950, 530},
  };
  // Both scripts draw in list order, and boxes that overlap depend on it, so the list is sorted
  // before either script is built.
  sortForDrawing(rep.annotations);
  const std::string cmdFile = (dir / "slots.cmd.txt").string();
  const auto scripts = buildAnnotationScripts(rep.annotations, rep.width, rep.height, "Noto Sans CJK SC", cmdFile);
  // As many slots as the fullest frame has labels: frame 4 has four, two of them with the same
  // code.
  EXPECT_EQ(scripts.slots, 4);
  // The filter script names this file, so it has to be written under the same path before ffmpeg
  // runs.
  ASSERT_TRUE(writeFile(cmdFile, scripts.commands, 0644).ok());
  auto sums = [&](const std::string& filter) {
    const fs::path script = dir / "filter.txt";
    EXPECT_TRUE(writeFile(script, filter, 0644).ok());
    const ProcessResult r = ffmpeg({"-framerate", "1", "-i", pattern, "-filter_complex_script", ffmpegFilePath(script),
                                    "-map", "[v]", "-f", "framemd5", "-"});
    EXPECT_TRUE(r.ok()) << r.err;
    // Cuts off the header and starts at the first record of stream 0, so that the texts hold
    // nothing but frames.
    return r.out.substr(r.out.find("\n0,"));
  };
  const std::string want = sums(perLabelScript(rep));
  EXPECT_EQ(sums(scripts.filter), want);
  EXPECT_NE(sums("[0:v]scale=-2:240[v]"), want);
  fs::remove_all(dir);
}

// A 600-s piece labelled on every examined frame: the label expressions hold 300 positions.
TEST(FaceAnnotateRender, ALabelOnEveryExaminedFrameOfALongPiece) {
  const fs::path dir = fs::temp_directory_path() / ("quimbrel-annotate-long-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string pattern = ffmpegSequencePattern(dir.string(), "frame_%06d.jpg");
  ASSERT_TRUE(ffmpeg({"-f", "lavfi", "-i", "testsrc2=s=480x270:r=1:d=600", "-q:v", "5", pattern}).ok());
  FaceAnnotateReport all;
  all.frames = 600;
  all.width = 480;
  all.height = 270;
  // One label on each even frame, with two codes in turn. The box is 100 x 50 and moves with k but
  // stays inside the picture: the largest x2 is 398 and the largest y2 is 268. Its top lies
  // between 20 and 218, so labels fall both under and over their boxes.
  for (int k = 0; k < 600; k += 2) all.annotations.push_back({k, k % 4 == 0 ? "AB23" : "CD34", k % 300, 20 + k % 200, k % 300 + 100, 70 + k % 200});
  const std::string cmdFile = (dir / "slots.cmd.txt").string();
  const auto scripts = buildAnnotationScripts(all.annotations, all.width, all.height, "Noto Sans CJK SC", cmdFile);
  ASSERT_TRUE(writeFile(cmdFile, scripts.commands, 0644).ok());
  // Per frame checksums, by frame number.
  auto sums = [&](const std::string& filter) {
    const fs::path script = dir / "filter.txt";
    EXPECT_TRUE(writeFile(script, filter, 0644).ok());
    const ProcessResult r = ffmpeg({"-framerate", "1", "-i", pattern, "-filter_complex_script", ffmpegFilePath(script),
                                    "-map", "[v]", "-f", "framemd5", "-"});
    // Shortened, as an error message may repeat a very long script.
    EXPECT_TRUE(r.ok()) << headBytes(r.err, 2000);
    std::map<int, std::string> out;
    std::size_t at = 0;
    while ((at = r.out.find("\n0,", at)) != std::string::npos) {
      const std::size_t end = r.out.find('\n', at + 1);
      const std::string line = r.out.substr(at + 1, end - at - 1);
      // A record reads "0, dts, pts, duration, size, checksum". The search from 2 finds the second
      // comma, so the key is pts, which at one frame a second is the frame number. The value is
      // what follows the last comma.
      out[std::stoi(line.substr(line.find(',', 2) + 1))] = line.substr(line.rfind(',') + 1);
      // Stays on the newline, which is the first character of the next match; one further and each
      // second frame would be lost.
      at = end;
    }
    return out;
  };
  const auto ours = sums(scripts.filter);
  ASSERT_EQ(ours.size(), 600u);
  // A filter per label for a few of the frames.
  FaceAnnotateReport some = all;
  // The copy keeps the frame count and size; the list is filled with four frames, as a filter per
  // label for all 300 would make 600 filters.
  some.annotations.clear();
  for (const auto& a : all.annotations)
    if (a.frameIdx == 0 || a.frameIdx == 298 || a.frameIdx == 302 || a.frameIdx == 598) some.annotations.push_back(a);
  const auto want = sums(perLabelScript(some));
  // Frames 0, 298, 302 and 598 have labels in both scripts. Frames 1, 299 and 599 have none and
  // would show a label that stays on too long. Other even frames can't be compared, since `some`
  // lacks their labels.
  for (int k : {0, 1, 298, 299, 302, 598, 599}) EXPECT_EQ(ours.at(k), want.at(k)) << k;
  fs::remove_all(dir);
}
