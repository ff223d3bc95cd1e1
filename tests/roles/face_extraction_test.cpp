/*
 * Builds video frames from one photo, runs face extraction on them and checks what comes out: the
 * returned count, the crop files, the progress events, the console log and the roles.db beside the
 * two picture folders. The path under test goes from frames to crops, then to vectors, then to
 * clusters that are stored as roles and garbage. A fixture holds the folders, the app and an event
 * recorder. Several tests store an old library first, so that they can tell a run that replaced it
 * from one that left it alone. A second fixture calls the clustering step directly on real crops.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "core/events.h"
#include "event_support.h"
#include "ort_test_support.h"
#include "roles/clustering.h"
#include "roles/embeddings.h"
#include "roles/face_crops.h"
#include "roles/face_extraction.h"
#include "roles/face_quality.h"
#include "roles/roles_db.h"
#include "shell/app.h"
#include "tests/roles/role_files.h"

using namespace q;
using namespace q::testing;
namespace fs = std::filesystem;

namespace {

// Where the astronaut photo sits in a small film frame, and how its colours are turned: the
// chroma is scaled and shifted, the luma kept, so the detector sees the same face while the
// stand-in model (which sees colour) gives a vector further from the original's.
struct FramePlacement {
  int side, x, y;
  bool mirror;
  std::uint8_t background;
  double chromaGain = 1;
  int chromaShift = 0;  // added to Cb, taken from Cr
};

// The photo becomes a square of p.side pixels with its top left corner at (p.x, p.y), and the rest
// of the frame gets the background grey. With side 0 no pixel falls inside the square, which is
// how the blank frames without a face are made.
Image astronautFrame(const Image& photo, const FramePlacement& p, int w = 480, int h = 270) {
  const Image face = scaleImage(photo, p.side, p.side);
  // Adding 0.5 before the cast rounds to the nearest value. The clamp is needed because altered
  // chroma can push a channel below 0 or above 255, where the cast would not give a usable byte.
  auto c8 = [](double v) { return static_cast<std::uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); };
  return makeImage(w, h, [&](int x, int y, std::uint8_t* px) {
    const int u = x - p.x, v = y - p.y;
    if (u < 0 || v < 0 || u >= p.side || v >= p.side) {
      px[0] = px[1] = px[2] = p.background;
      return;
    }
    // Mirroring reads the columns from the right: at side 260, u = 0 takes column 259.
    const std::uint8_t* s = face.rgbaAt(p.mirror ? p.side - 1 - u : u, v);
    // Luma is split from chroma so that chroma can change alone. With gain -1 and shift 38, a grey
    // of 128 gets Cb 38 and Cr -38 and comes back as (75, 142, 195), whose luma is still about
    // 128.
    const double luma = 0.299 * s[0] + 0.587 * s[1] + 0.114 * s[2];
    const double cb = (s[2] - luma) * 0.564 * p.chromaGain + p.chromaShift;
    const double cr = (s[0] - luma) * 0.713 * p.chromaGain - p.chromaShift;
    px[0] = c8(luma + 1.402 * cr);
    px[1] = c8(luma - 0.344136 * cb - 0.714136 * cr);
    px[2] = c8(luma + 1.772 * cb);
  });
}

// Four frames of one face (a role), two of its mirror image (a second role) and one with turned
// colours whose vector lies 0.39 to 0.42 from the first group's: it joins their cluster through the
// graph but has no strong neighbour there, so it is peeled off as garbage.
struct NamedFrame {
  std::string name;
  FramePlacement placement;
};
// Every square fits the 480 by 270 frame, for example x 230 + side 230 = 460, so no picture is cut
// at an edge. Tests also pick entries by index, so the order matters: 0 to 3 are the first role, 4
// and 5 the mirrored one, 6 the peeled one.
const std::vector<NamedFrame> kFrames{
    {"frame_000001.jpg", {270, 105, 0, false, 128}},
    {"frame_000002.jpg", {250, 20, 10, false, 100}},
    {"frame_000003.jpg", {230, 230, 30, false, 150}},
    {"frame_000004.JPG", {270, 180, 0, false, 110}},  // upper-case ending: a frame too
    {"frame_000005.jpg", {260, 200, 5, true, 90}},
    {"frame_000006.jpg", {240, 60, 25, true, 140}},
    {"frame_000007.jpg", {250, 20, 10, false, 100, -1, 38}},
};
// A crop is named after its frame without a lower-case .jpg, plus _person_1.jpg. The upper-case
// .JPG is not removed, hence the double ending of the fourth name.
const std::set<std::string> kFirstRole{"frame_000001_person_1.jpg", "frame_000002_person_1.jpg",
                                       "frame_000003_person_1.jpg", "frame_000004.JPG_person_1.jpg"};
const std::set<std::string> kMirrorRole{"frame_000005_person_1.jpg", "frame_000006_person_1.jpg"};
const std::string kPeeled = "frame_000007_person_1.jpg";

// Returns a set so that comparisons ignore the order of the faces. A role whose Faces holds no
// list counts as empty.
std::set<std::string> facesOf(const RoleCluster& r) {
  return r.Faces ? std::set<std::string>(r.Faces->begin(), r.Faces->end()) : std::set<std::string>{};
}

}  // namespace

// Gives each test one project with a frame folder and a crop folder side by side. A run receives
// just these two paths, while the tests look for the library in their parent, so this layout must
// be kept.
class FaceExtraction : public OrtTest {
 protected:
  void SetUp() override {
    OrtTest::SetUp();
    project = appDir / "projects" / "p1";
    frames = project / "role_frames";
    faces = project / "role_faces";
    fs::create_directories(frames);
    fs::create_directories(faces);
    sink = std::make_shared<RecordingSink>();
    useSink(sink);
  }
  void TearDown() override {
    // The handles go first, so that none opened on this project is still held when the base class
    // tears down.
    closeRolesDBHandles(project.string());
    OrtTest::TearDown();
  }
  // The qualified call is needed: inside the class, a plain useSink finds this member and hides
  // the helper that takes the app.
  void useSink(std::shared_ptr<EventSink> s) { q::testing::useSink(app, std::move(s)); }
  void withModel(const std::string& model = "random_projection.onnx") {
    useRealLibrary();
    // Whatever model is chosen, it is stored as arcface.onnx, the file that the failure test below
    // removes to get a run without a model.
    putModel(model, "arcface.onnx");
  }
  void writeFrames(const std::vector<NamedFrame>& list = kFrames) {
    auto photo = decodeImageFile(framePath("astronaut.png"));
    // A failed ASSERT leaves this helper but not the calling test, which then goes on without
    // frames and fails at its own counts.
    ASSERT_TRUE(photo.ok()) << photo.error().message();
    for (const auto& f : list) writeJpeg((frames / f.name).string(), astronautFrame(*photo, f.placement));
  }
  int run(const FaceExtractionOptions& opts = {}) {
    return detectAndCropFaces(app, frames.string(), faces.string(), "P-7", opts);
  }
  // A library stored before the run, to see whether the run replaced it.
  void storeOldLibrary() {
    // Saving has to replace earlier content: tests call this once per loop pass, and
    // expectOldLibrary still wants exactly one role, two garbage clusters and one vector.
    auto db = openRolesDB(project.string());
    ASSERT_TRUE(db.ok()) << db.error().message();
    RoleCluster r;
    r.ID = 1;
    r.Name = "旧角色";
    r.FaceCount = 1;
    r.Faces = std::vector<std::string>{"old.jpg"};
    r.Representative = "old.jpg";
    r.RoleCode = "ABCD";
    ASSERT_TRUE(dbSaveRoles(**db, {r}).ok());
    r.Reason = "旧垃圾";
    // Two garbage clusters, because a full run over kFrames stores one; the count alone then tells
    // old from new.
    ASSERT_TRUE(dbSaveGarbageClusters(**db, {r, r}).ok());
    ASSERT_TRUE(dbSaveEmbeddings(**db, {FaceEmbedding{"old.jpg", std::vector<float>(512, 0.5f)}}).ok());
  }
  // Checks counts as well as names, so rows added next to the old ones would be noticed too.
  void expectOldLibrary() {
    auto db = openRolesDB(project.string());
    ASSERT_TRUE(db.ok()) << db.error().message();
    std::vector<RoleCluster> roles, garbage;
    ASSERT_TRUE(dbLoadRoles(**db, roles).ok());
    ASSERT_TRUE(dbLoadGarbageClusters(**db, garbage).ok());
    ASSERT_EQ(roles.size(), 1u);
    EXPECT_EQ(roles[0].Name, "旧角色");
    EXPECT_EQ(garbage.size(), 2u);
    auto vecs = dbLoadEmbeddings(**db);
    ASSERT_TRUE(vecs.ok());
    ASSERT_EQ(vecs->size(), 1u);
    EXPECT_EQ((*vecs)[0].FileName, "old.jpg");
  }
  fs::path project, frames, faces;
  // The recorder installed by SetUp. Passing another sink to useSink does not change this pointer,
  // so such a test must read its events from its own sink.
  std::shared_ptr<RecordingSink> sink;
  App app;
};

TEST_F(FaceExtraction, FrameFolderBecomesAStoredRoleLibrary) {
  withModel();
  writeFrames();
  // Not frames: another picture type, a note, and a folder with a frame's name.
  ASSERT_TRUE(writeFile(frames / "poster.png", "png", 0644).ok());
  ASSERT_TRUE(writeFile(frames / "notes.txt", "x", 0644).ok());
  // Taken as a frame, this folder would raise the total in every event from 7 to 8.
  fs::create_directories(frames / "frame_000000.jpg");
  storeOldLibrary();

  ::testing::internal::CaptureStdout();
  const int count = run();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(count, 7) << out;

  std::set<std::string> crops = kFirstRole;
  crops.insert(kMirrorRole.begin(), kMirrorRole.end());
  crops.insert(kPeeled);
  EXPECT_EQ(filesIn(faces), crops);

  // One event per frame from the calling task, so in order; one face a frame.
  const auto progress = sink->dataOf("role-faces-progress");
  ASSERT_EQ(progress.size(), 7u);
  for (std::size_t i = 0; i < progress.size(); ++i) {
    const json& e = progress[i];
    // Exactly the five keys read below, so an added field fails here.
    EXPECT_EQ(e.size(), 5u) << e.dump();
    EXPECT_EQ(e.value("code", ""), "P-7");
    EXPECT_EQ(e.value("current", -1), static_cast<int>(i + 1));
    EXPECT_EQ(e.value("total", -1), 7);
    // Integer division rounds down, giving 14, 28, 42, 57, 71, 85 and 100.
    EXPECT_EQ(e.value("progress", -1), static_cast<int>((i + 1) * 100 / 7));
    // The number of faces is a running total, which equals the frame number here because each
    // frame shows one face.
    EXPECT_EQ(e.value("faces", -1), static_cast<int>(i + 1));
    // The value() calls above would also convert a floating-point number, so the stored type needs
    // a check of its own.
    EXPECT_TRUE(e["progress"].is_number_integer());
  }
  EXPECT_EQ(progress.back().value("progress", -1), 100);
  // Then the embedding step's own events.
  const auto embedding = sink->dataOf("role-cluster-progress");
  ASSERT_FALSE(embedding.empty());
  EXPECT_EQ(embedding.back().value("stage", ""), "embedding");
  // The last event of this kind in a full run stands at 85, so a listener must not wait for 100
  // here.
  EXPECT_EQ(embedding.back().value("progress", -1), 85);
  EXPECT_EQ(embedding.back().value("code", ""), "P-7");

  EXPECT_NE(out.find("[ArcFace] 开始聚类 7 个人脸...\n"), std::string::npos) << out;
  // The peeled face is among the 7 faces, but its garbage cluster is not counted as a role.
  EXPECT_NE(out.find("[ArcFace] 聚类完成: 7 个人脸 → 2 个角色 (threshold=0.36)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("SQLite 失败"), std::string::npos) << out;

  // The new library replaced the old one.
  auto db = openRolesDB(project.string());
  ASSERT_TRUE(db.ok());
  std::vector<RoleCluster> roles, garbage;
  ASSERT_TRUE(dbLoadRoles(**db, roles).ok());
  ASSERT_TRUE(dbLoadGarbageClusters(**db, garbage).ok());
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(facesOf(roles[0]), kFirstRole);
  EXPECT_EQ(facesOf(roles[1]), kMirrorRole);
  std::set<std::string> codes;
  for (std::size_t i = 0; i < roles.size(); ++i) {
    const auto& r = roles[i];
    EXPECT_EQ(r.ID, static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(r.Name, "角色" + std::to_string(i + 1));
    EXPECT_EQ(r.FaceCount, static_cast<std::int64_t>(r.Faces->size()));
    // The list of faces is ordered and its first entry stands for the role; ClusterFacesOnCrops
    // checks the order itself.
    EXPECT_EQ(r.Representative, r.Faces->front());
    ASSERT_EQ(r.RoleCode.size(), 4u);
    for (char c : r.RoleCode) EXPECT_NE(std::string(kRoleCodeAlphabet).find(c), std::string::npos) << r.RoleCode;
    codes.insert(r.RoleCode);
  }
  // A set drops repeats, so equal sizes mean that no two roles share a code.
  EXPECT_EQ(codes.size(), roles.size());
  ASSERT_EQ(garbage.size(), 1u);
  EXPECT_EQ(garbage[0].ID, 1);  // numbered by position when stored
  EXPECT_EQ(facesOf(garbage[0]), std::set<std::string>{kPeeled});
  // The peeling spares pairs: each face of the mirror role has one other face beside it, fewer
  // than the 2 named here, and the two still make a role.
  EXPECT_EQ(garbage[0].Reason, "k-core离群剔除: 簇内强相似(≥0.45)邻居<2");
  EXPECT_TRUE(garbage[0].RoleCode.empty());

  // One vector per crop, every crop in exactly one role or garbage cluster.
  auto vecs = dbLoadEmbeddings(**db);
  ASSERT_TRUE(vecs.ok());
  std::set<std::string> stored;
  for (const auto& v : *vecs) {
    EXPECT_EQ(v.Embedding.size(), 512u);
    stored.insert(v.FileName);
  }
  // Comparing with the crop names also shows that old.jpg is gone from the stored vectors.
  EXPECT_EQ(stored, crops);
}

TEST_F(FaceExtraction, NothingToExamineGivesZeroWithoutEvents) {
  // The model is in place for every case, so a result of 0 cannot come from a missing one.
  withModel();
  struct Case {
    const char* what;
    std::function<void(const fs::path& dir)> prepare;
    std::function<FaceExtractionOptions()> options;
  };
  auto photo = decodeImageFile(framePath("astronaut.png"));
  ASSERT_TRUE(photo.ok());
  // Supplies a frame known to hold a face, so in the two cascade cases the cascade alone can be
  // the reason for finding nothing.
  auto oneFrame = [&](const fs::path& dir) {
    fs::create_directories(dir);
    writeJpeg((dir / "frame_000001.jpg").string(), astronautFrame(*photo, kFrames[0].placement));
  };
  const std::string badCascade(64, '\x07');
  const std::vector<Case> cases{
      {"empty folder", [](const fs::path& dir) { fs::create_directories(dir); },
       [] { return FaceExtractionOptions{}; }},
      {"only other entries",
       [](const fs::path& dir) {
         // Three near misses: a folder with the right ending, another picture type, and .jpeg,
         // which does not count as a frame ending.
         fs::create_directories(dir / "a.jpg");
         ASSERT_TRUE(writeFile(dir / "b.png", "x", 0644).ok());
         ASSERT_TRUE(writeFile(dir / "c.jpeg", "x", 0644).ok());
       },
       [] { return FaceExtractionOptions{}; }},
      {"missing folder", [](const fs::path&) {}, [] { return FaceExtractionOptions{}; }},
      {"a file, not a folder", [](const fs::path& dir) { ASSERT_TRUE(writeFile(dir, "x", 0644).ok()); },
       [] { return FaceExtractionOptions{}; }},
      {"empty cascade", oneFrame,
       [] {
         FaceExtractionOptions o;
         o.cascade = {};
         return o;
       }},
      {"damaged cascade", oneFrame,
       [&] {
         FaceExtractionOptions o;
         o.cascade = badCascade;
         return o;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case, frames-1 to frames-6, so nothing is carried over. It is not
    // created here, because the missing folder and the plain file cases need the path free.
    const fs::path dir = project / ("frames-" + std::to_string(++n));
    c.prepare(dir);
    sink->clear();
    EXPECT_EQ(detectAndCropFaces(app, dir.string(), faces.string(), "P-7", c.options()), 0);
    EXPECT_TRUE(sink->events().empty());
    EXPECT_TRUE(filesIn(faces).empty());
    // The database file must not even be created, which a check for empty tables would miss.
    EXPECT_FALSE(fs::exists(project / "roles.db"));
  }
}

// The count comes back and the later steps only log: the library stays as it was.
TEST_F(FaceExtraction, LaterFailuresKeepTheCountAndTheLibrary) {
  auto photo = decodeImageFile(framePath("astronaut.png"));
  ASSERT_TRUE(photo.ok());
  // The field logged is null where no particular line is expected; count is the number of faces
  // found, whatever happens later.
  struct Case {
    const char* what;
    std::vector<NamedFrame> frames;
    bool model;
    int count;
    const char* logged;
  };
  // Side 0 leaves plain grey pictures, which still count as frames and still send progress events.
  const std::vector<NamedFrame> blank{{"frame_000001.jpg", {0, 0, 0, false, 128}},
                                      {"frame_000002.jpg", {0, 0, 0, false, 60}}};
  const std::vector<Case> cases{
      {"frames without faces", blank, true, 0, nullptr},
      {"no face model", {kFrames[0], kFrames[1]}, false, 2, "[ArcFace] 推理失败: "},
      {"a lone face is isolated", {kFrames[0]}, true, 1,
       "[ArcFace] 推理返回空结果（可能找不到 onnxruntime.dll 或 arcface.onnx）\n"},
  };
  // Only the library is set up here; the model is placed or left out case by case in the loop.
  useRealLibrary();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The session is reset before the model file changes. Otherwise the case without a model could
    // still run on the one loaded by the case before it.
    resetOrtSessionForTesting();
    fs::remove(bin() / "arcface.onnx");
    if (c.model) putModel("random_projection.onnx", "arcface.onnx");
    // Both folders start empty, since leftover frames or crops from the last case would change the
    // counts.
    fs::remove_all(frames);
    fs::remove_all(faces);
    fs::create_directories(frames);
    fs::create_directories(faces);
    writeFrames(c.frames);
    storeOldLibrary();
    sink->clear();
    ::testing::internal::CaptureStdout();
    const int count = run();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, c.count) << out;
    const auto progress = sink->dataOf("role-faces-progress");
    // One event per frame is due even when a frame holds no face.
    ASSERT_EQ(progress.size(), c.frames.size());
    EXPECT_EQ(progress.back().value("faces", -1), c.count);
    if (c.logged != nullptr) {
      EXPECT_NE(out.find(c.logged), std::string::npos) << out;
    }
    // All three cases must stop before clustering starts, the lone face included, although its
    // vector could be computed.
    EXPECT_EQ(out.find("开始聚类"), std::string::npos) << out;
    expectOldLibrary();
    ++n;
  }
  // Shows that the loop got through all of its cases.
  EXPECT_EQ(n, 3);
}

TEST_F(FaceExtraction, UnopenableDatabaseStoresNothingSilently) {
  withModel();
  writeFrames({kFrames[0], kFrames[1]});
  // SQLite cannot open a folder as a database file, so the run gets as far as storing and then has
  // nowhere to write.
  fs::create_directories(project / "roles.db");  // a folder where the file should be
  ::testing::internal::CaptureStdout();
  const int count = run();
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count, 2);
  EXPECT_EQ(out.find("SQLite 失败"), std::string::npos) << out;
  // Clustering still reports success: the two frames show the same face and make one role, which
  // is then not stored.
  EXPECT_NE(out.find("[ArcFace] 聚类完成: 2 个人脸 → 1 个角色 (threshold=0.36)\n"), std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory(project / "roles.db"));
}

// A cancel stops the run where it is: the crops written stay, nothing is embedded or stored.
TEST_F(FaceExtraction, CancelKeepsCropsAndTheStoredLibrary) {
  withModel();
  writeFrames();
  // The first event cancels during detection, the second during embedding, when all the crops are
  // already written.
  for (const char* at : {"role-faces-progress", "role-cluster-progress"}) {
    SCOPED_TRACE(at);
    fs::remove_all(faces);
    fs::create_directories(faces);
    storeOldLibrary();
    auto [ctx, cancel] = withCancel(background());
    // A new sink for each pass, so its recorded events belong to this run alone.
    auto canceller = std::make_shared<CancelOnEvent>(at, cancel);
    useSink(canceller);
    FaceExtractionOptions opts;
    opts.ctx = ctx;
    // With one worker at most one further frame can be under way when the first event cancels,
    // which gives the limit of 2 below. More workers would make the count depend on timing.
    opts.workers = 1;
    const int count = run(opts);
    const auto crops = filesIn(faces);
    // The returned count must match the crops on disk even when the run was cut short.
    EXPECT_EQ(count, static_cast<int>(crops.size()));
    EXPECT_GE(count, 1);
    const auto detected = canceller->recorded.dataOf("role-faces-progress");
    if (std::string(at) == "role-faces-progress") {
      // The frame in hand finishes; no other is started.
      EXPECT_LE(count, 2);
      EXPECT_EQ(detected.size(), static_cast<std::size_t>(count));
      EXPECT_TRUE(canceller->recorded.dataOf("role-cluster-progress").empty());
    } else {
      // Detection was over before the cancel, so the count is complete although no vectors are
      // stored.
      EXPECT_EQ(count, 7);
      EXPECT_EQ(detected.size(), 7u);
    }
    expectOldLibrary();
  }
}

// clusterFaces on the real services, over crops the detector cut from frames.
class ClusterFacesOnCrops : public FaceExtraction {
 protected:
  // Does the first two steps of a run by hand and stops before clustering. It returns a value, so
  // ASSERT cannot be used here; a failed embedding gives an empty list, which the caller's size
  // check catches.
  std::vector<FaceEmbedding> cropAndEmbed() {
    writeFrames();
    auto det = unpackFaceCascade();
    EXPECT_TRUE(det.ok());
    for (const auto& f : kFrames) detectFacesWithCrops((frames / f.name).string(), faces.string(), f.name, **det);
    auto vecs = extractFaceEmbeddings(app, faces.string(), "P-7", background());
    EXPECT_TRUE(vecs.ok()) << vecs.error().message();
    return vecs.ok() ? *vecs : std::vector<FaceEmbedding>{};
  }
};

TEST_F(ClusterFacesOnCrops, RolesOrderedBySharpnessWithCodes) {
  withModel();
  const auto vecs = cropAndEmbed();
  ASSERT_EQ(vecs.size(), 7u);
  // Embedding sends role-cluster-progress events as well. They are dropped here so that the last
  // check sees just those of clusterFaces.
  sink->clear();
  auto [roles, garbage] = clusterFaces(app, vecs, faces.string(), kClusterThreshold);
  ASSERT_EQ(roles.size(), 2u);
  EXPECT_EQ(facesOf(roles[0]), kFirstRole);
  EXPECT_EQ(facesOf(roles[1]), kMirrorRole);
  ASSERT_EQ(garbage.size(), 1u);
  EXPECT_EQ(facesOf(garbage[0]), std::set<std::string>{kPeeled});
  for (const auto& r : roles) {
    // The sharpest crop first, by the real (cached) score of each file.
    std::vector<double> scores;
    for (const auto& f : *r.Faces) scores.push_back(faceLaplacianVariance((faces / f).string()));
    // Read backwards the scores must rise, so read forwards they fall: 300, 200, 100 passes.
    EXPECT_TRUE(std::is_sorted(scores.rbegin(), scores.rend()));
    // An unreadable file scores -1, so a positive score shows that the crop was really measured.
    EXPECT_GT(scores.front(), 0);
    EXPECT_EQ(r.Representative, r.Faces->front());
    EXPECT_EQ(r.RoleCode.size(), 4u);
  }
  EXPECT_NE(roles[0].RoleCode, roles[1].RoleCode);
  // No role is large enough for the debug check.
  EXPECT_TRUE(sink->events().empty());
}

// A role of 16 faces gets the large-role check: the real clarity test runs on its crops and the
// findings reach the window's bus.
TEST_F(ClusterFacesOnCrops, LargeRoleCheckSendsDebugEvents) {
  withModel();
  writeFrames({kFrames[0], kFrames[1], kFrames[2], kFrames[3]});
  auto det = unpackFaceCascade();
  ASSERT_TRUE(det.ok());
  // The full-size crops get a folder of their own, because everything in faces is embedded and
  // they would add 4 to the expected 16.
  const fs::path cut = project / "cut";
  fs::create_directories(cut);
  for (int k = 0; k < 4; ++k)
    detectFacesWithCrops((frames / kFrames[k].name).string(), cut.string(), kFrames[k].name, **det);
  // Each crop four times, halved (the clarity test is the slow part) and encoded at other
  // qualities: alike, not identical.
  const auto names = filesIn(cut);
  ASSERT_EQ(names.size(), 4u);
  int copies = 0;
  for (const auto& name : names) {
    auto img = decodeImageFile(cut / name);
    ASSERT_TRUE(img.ok());
    const Image half = scaleImage(*img, 112, 112);
    // Four crops at four qualities make face1.jpg to face16.jpg; the counter runs across both
    // loops so that no name repeats.
    for (int q : {70, 80, 90, 95}) writeJpeg((faces / ("face" + std::to_string(++copies) + ".jpg")).string(), half, q);
  }
  auto vecs = extractFaceEmbeddings(app, faces.string(), "P-7", background());
  ASSERT_TRUE(vecs.ok()) << vecs.error().message();
  ASSERT_EQ(vecs->size(), 16u);

  sink->clear();
  auto [roles, garbage] = clusterFaces(app, *vecs, faces.string(), kClusterThreshold);
  ASSERT_EQ(roles.size(), 1u);
  EXPECT_EQ(roles[0].FaceCount, 16);
  EXPECT_TRUE(garbage.empty());
  std::vector<std::string> logs;
  for (const auto& e : sink->events()) {
    ASSERT_EQ(e.name, "role-cluster-progress");
    EXPECT_EQ(e.data.size(), 4u);
    // clusterFaces is given no project code, so the field is empty. The default "x" tells a
    // missing key from an empty one, and the default 0 below does the same for -1.
    EXPECT_EQ(e.data.value("code", "x"), "");
    EXPECT_EQ(e.data.value("progress", 0), -1);
    EXPECT_EQ(e.data.value("stage", ""), "cluster-debug");
    logs.push_back(e.data.value("log", ""));
  }
  ASSERT_EQ(logs.size(), 4u);
  // rfind with position 0 tests just the start of the text, so the measured median after it may
  // vary.
  EXPECT_EQ(logs[0].rfind("⚠ 大簇二次校验: 可疑簇#1 角色#1 (16张) median=", 0), 0u) << logs[0];
  EXPECT_EQ(logs[1].rfind("  清晰人脸检查: ", 0), 0u) << logs[1];
  EXPECT_NE(logs[1].find("/16 ("), std::string::npos) << logs[1];
  // The detector found the faces in the crops: quality and size well above the limits.
  double qAvg = 0;
  int scaleMax = 0;
  // %*f reads the maximum without storing or counting it, so a full match returns 2. The text
  // between the numbers must match as well, or the scan stops early.
  ASSERT_EQ(std::sscanf(logs[2].c_str(), "    诊断: Q avg=%lf max=%*f | Scale max=%d", &qAvg, &scaleMax), 2) << logs[2];
  EXPECT_GT(qAvg, 15);
  EXPECT_GT(scaleMax, 15);
  // 16 faces make 16 * 15 / 2 = 120 pairs, so every pair has to count as strongly similar.
  EXPECT_EQ(logs[3], "✓ 角色#1 判定为真实人脸，通过校验 (强相似对=120)");
}

TEST(FaceExtractionWorkers, LeaveOneProcessorFreeAndStopAtSix) {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  // With 4 processors this gives 3 and with 16 it gives 6. hardware_concurrency may return 0 when
  // the number is unknown, and the clamp then turns -1 into 1.
  EXPECT_EQ(faceExtractionWorkers(), std::clamp(cpus - 1, 1, 6));
}
