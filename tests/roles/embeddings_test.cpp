/*
 * Checks how a folder of face crops becomes embeddings and which crops survive. The fixture
 * installs a small test model, writes pictures into a temporary faces folder and calls
 * extractFaceEmbeddings; the tests then look at three things it leaves behind: the returned
 * vectors, the files still on disk and the progress events in the sink. Some tests go one level
 * lower and call processOneFace with the shared session to get expected values. The filter tests
 * at the end need no model and feed hand-made vectors to filterIsolatedFaces. A model has to be in
 * place before a session is asked for.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <atomic>
#include <random>
#include <set>

#include "core/events.h"
#include "ort_test_support.h"
#include "roles/embeddings.h"
#include "roles/face_crops.h"
#include "shell/app.h"

using namespace q;
using namespace q::testing;

namespace {

// Pictures of 8 x 8 blocks of random gray levels: two seeds give unrelated faces, a little noise
// on top of one gives a face alike to it.
Image blocks(unsigned seed, int side = 112, int noise = 0, unsigned noiseSeed = 0) {
  // Two generators, so that noiseSeed changes the noise and leaves the blocks of `seed` as they
  // are.
  std::mt19937 rng(seed), nrng(noiseSeed);
  // One extra row and column for sides that 8 does not divide: side 60 gives 60 / 8 + 1 = 8
  // columns, and x = 59 reads column 7.
  std::vector<int> level((side / 8 + 1) * (side / 8 + 1));
  for (auto& l : level) l = static_cast<int>(rng() % 256);
  return makeImage(side, side, [&](int x, int y, std::uint8_t* p) {
    int v = level[(y / 8) * (side / 8 + 1) + x / 8];
    // noise = 6 gives nrng() % 13 - 6, a shift from -6 to 6.
    if (noise > 0) v += static_cast<int>(nrng() % (2 * noise + 1)) - noise;
    // Without the clamp the casts below would wrap: 258 would become 2 and turn a white block
    // black.
    v = std::clamp(v, 0, 255);
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(255 - v);
    p[2] = static_cast<std::uint8_t>(v / 2);
  });
}

float dot(const std::vector<float>& a, const std::vector<float>& b) { return faceDot(a.data(), b.data(), a.size()); }

// Flat input positions, one for each output of layout.onnx: before normalisation, output k is
// expected to be the input value at position idx[k]. A file that can't be read gives an empty
// list, which the count check reports.
std::vector<std::size_t> layoutIndices() {
  std::ifstream in(modelPath("layout_indices.txt"));
  std::vector<std::size_t> out;
  for (std::size_t v; in >> v;) out.push_back(v);
  EXPECT_EQ(out.size(), 512u);
  return out;
}

// Cancels a context when the first progress event goes out.
class CancelOnFirstEvent final : public EventSink {
 public:
  explicit CancelOnFirstEvent(CancelFunc c) : cancel_(std::move(c)) {}
  void emit(const std::string&, const json&) override {
    // exchange returns the old value, so one caller alone sees false and cancels, even if events
    // come from several threads.
    if (!fired_.exchange(true)) cancel_();
  }

 private:
  CancelFunc cancel_;
  std::atomic<bool> fired_{false};
};

// Fixture with an App, a faces folder under appDir and a sink that records the App's events. Tests
// put crops into the folder through face() and start the extraction with run().
class Embeddings : public OrtTest {
 protected:
  void SetUp() override {
    OrtTest::SetUp();
    faces = appDir / "faces";
    std::filesystem::create_directories(faces);
    sink = std::make_shared<RecordingSink>();
    auto wc = std::make_shared<WindowContext>();
    wc->events = sink;
    app.setWindowContext(wc);
  }
  // Installs a test model under the one name arcface.onnx, whichever model it is. The tests of
  // this fixture call it first, before any session or extraction.
  void withModel(const std::string& model) {
    useRealLibrary();
    putModel(model, "arcface.onnx");
  }
  std::string face(const std::string& name) const { return (faces / name).string(); }
  // "P-1" is the code that the progress events must carry back; the default context is one that
  // nobody cancels.
  Result<std::vector<FaceEmbedding>> run(const ContextPtr& ctx = background()) {
    return extractFaceEmbeddings(app, faces.string(), "P-1", ctx);
  }
  std::filesystem::path faces;
  std::shared_ptr<RecordingSink> sink;
  App app;
};

}  // namespace

TEST_F(Embeddings, InputPlanesAndNormalisation) {
  withModel("layout.onnx");
  const auto idx = layoutIndices();
  std::mt19937 rng(7);
  std::vector<std::uint8_t> rgb(112 * 112 * 3);
  for (auto& v : rgb) v = static_cast<std::uint8_t>(rng() % 256);
  // PNG is lossless and 112 x 112 needs no resizing, so the expected values can be taken straight
  // from rgb.
  writePng(face("exact.png"), 112, 112, 3, rgb);
  auto v = runArcFaceOnSingleImage(face("exact.png"), "ignored");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->size(), 512u);
  // Plane p, row y, column x of the input is (channel p of pixel (x, y) - 127.5) / 128.
  std::vector<float> raw;
  for (std::size_t i : idx) {
    // Example: i = 12771 is 12544 + 2 * 112 + 3, so plane 1, y = 2, x = 3.
    const std::size_t plane = i / (112 * 112), y = (i % (112 * 112)) / 112, x = i % 112;
    // The picture is interleaved while the input is planar, hence the two index formulas. Byte 0
    // maps to about -0.996 and 255 to about 0.996.
    raw.push_back((static_cast<float>(rgb[(y * 112 + x) * 3 + plane]) - 127.5f) / 128.0f);
  }
  float sum = 0;
  for (float r : raw) sum += r * r;
  // Embeddings come back with length 1, so the picked values are divided by their own length
  // before comparing.
  const float norm = std::sqrt(sum);
  for (std::size_t k = 0; k < 512; ++k) ASSERT_FLOAT_EQ((*v)[k], raw[k] / norm) << k;
}

TEST_F(Embeddings, OtherSizesAreResizedFirst) {
  withModel("layout.onnx");
  const auto idx = layoutIndices();
  auto session = getOrtSession();
  ASSERT_TRUE(session.ok()) << session.error().message();
  // One side is shrunk to 112, the other enlarged.
  for (int side : {224, 60}) {
    std::mt19937 rng(side);
    std::vector<std::uint8_t> rgb(side * side * 3);
    for (auto& v : rgb) v = static_cast<std::uint8_t>(rng() % 256);
    const std::string name = "s" + std::to_string(side) + ".png";
    writePng(face(name), side, side, 3, rgb);
    auto img = decodeImageFile(face(name));
    ASSERT_TRUE(img.ok());
    // Sized beforehand, because preprocessFaceImage gets a bare pointer to write through.
    std::vector<float> expected(kFaceInputValues);
    // Uses the program's own scaling and preprocessing, so the test pins down that scaling comes
    // first and goes to 112 x 112, not how pixels are blended.
    preprocessFaceImage(scaleImage(*img, 112, 112), expected.data());
    std::vector<float> buf;
    auto r = processOneFace(**session, face(name), name, buf);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->FileName, name);
    float sum = 0;
    for (std::size_t i : idx) sum += expected[i] * expected[i];
    for (std::size_t k = 0; k < 512; ++k) ASSERT_FLOAT_EQ(r->Embedding[k], expected[idx[k]] / std::sqrt(sum)) << k;
  }
}

TEST_F(Embeddings, OnlyJpgCropsAreRead) {
  withModel("random_projection.onnx");
  writeJpeg(face("a_person_1.jpg"), blocks(1));
  // Noisy copies of the same face, so that the isolated-face filter has no reason to drop either
  // crop that is read.
  writeJpeg(face("b_person_1.JPG"), blocks(1, 112, 6, 2));
  writeJpeg(face("c_person_1.png"), blocks(1, 112, 6, 3));  // a JPEG under a .png name: not read
  // A folder with a matching name must not be taken for a crop.
  std::filesystem::create_directories(faces / "d.jpg");
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  // A set, as the order of the results is not part of this test.
  std::set<std::string> names{(*r)[0].FileName, (*r)[1].FileName};
  EXPECT_EQ(names, (std::set<std::string>{"a_person_1.jpg", "b_person_1.JPG"}));
  for (const auto& e : *r) {
    ASSERT_EQ(e.Embedding.size(), 512u);
    EXPECT_NEAR(dot(e.Embedding, e.Embedding), 1.0f, 1e-4f);
  }
}

TEST_F(Embeddings, IsolatedFacesAreDeleted) {
  withModel("random_projection.onnx");
  writeJpeg(face("same_1.jpg"), blocks(11));
  writeJpeg(face("same_2.jpg"), blocks(11, 112, 10, 5));
  writeJpeg(face("other.jpg"), blocks(99));
  auto session = getOrtSession();
  ASSERT_TRUE(session.ok()) << session.error().message();
  std::vector<float> buf;
  const auto a = processOneFace(**session, face("same_1.jpg"), "a", buf)->Embedding;
  const auto b = processOneFace(**session, face("same_2.jpg"), "b", buf)->Embedding;
  const auto c = processOneFace(**session, face("other.jpg"), "c", buf)->Embedding;
  // Checks the premise first: the pair is at least 0.8 alike and the third face below 0.3 to both,
  // so any threshold from 0.3 to 0.8 removes exactly other.jpg.
  ASSERT_GE(dot(a, b), 0.8f);
  ASSERT_LT(dot(a, c), 0.3f);
  ASSERT_LT(dot(b, c), 0.3f);

  ::testing::internal::CaptureStdout();
  auto r = run();
  // Fetched before the next assertion, since a failing ASSERT returns from the test and would
  // leave standard output captured.
  const std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_NE(log.find("[ArcFace] 过滤孤立人脸: 删除 1 个误判，剩余 2 个"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(faces / "other.jpg"));
  EXPECT_TRUE(std::filesystem::exists(faces / "same_1.jpg"));
  EXPECT_TRUE(std::filesystem::exists(faces / "same_2.jpg"));
}

// With no other face to compare to, the best similarity stays 0 and the crop is deleted. The call
// still succeeds with an empty list, unlike a folder that holds no jpg at all.
TEST_F(Embeddings, ASingleCropIsIsolated) {
  withModel("random_projection.onnx");
  writeJpeg(face("only.jpg"), blocks(3));
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(std::filesystem::exists(faces / "only.jpg"));
}

TEST_F(Embeddings, ProgressAfterEveryTenthAndTheLast) {
  withModel("random_projection.onnx");
  // The same face with different noise 25 times, so that none is filtered out and the size below
  // is 25.
  for (int i = 0; i < 25; ++i) writeJpeg(face("f" + std::to_string(100 + i) + ".jpg"), blocks(5, 112, 8, i));
  auto r = run();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->size(), 25u);
  const auto events = sink->dataOf("role-cluster-progress");
  ASSERT_EQ(events.size(), 3u);
  // The embedding stage runs up to 85 percent, current * 85 / total: 10 * 85 / 25 = 34, 20 * 85 /
  // 25 = 68, 25 * 85 / 25 = 85.
  const int progress[] = {34, 68, 85}, current[] = {10, 20, 25};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i]["progress"], progress[i]);
    EXPECT_EQ(events[i]["current"], current[i]);
    EXPECT_EQ(events[i]["total"], 25);
    EXPECT_EQ(events[i]["code"], "P-1");
    EXPECT_EQ(events[i]["stage"], "embedding");
  }
}

TEST_F(Embeddings, EveryCropUndecodable) {
  withModel("random_projection.onnx");
  for (const char* n : {"x.jpg", "y.jpg", "z.jpg"}) ASSERT_TRUE(writeFile(face(n), "not a picture", 0644).ok());
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "所有 3 张图片推理均失败，首个错误: 解码图片失败: image: unknown format");
  // A run that fails as a whole must not delete crops.
  EXPECT_TRUE(std::filesystem::exists(faces / "x.jpg"));
}

// The model loads and runs but yields 100 values. That is an error of the single face, and it
// becomes the error of the run because no face succeeded.
TEST_F(Embeddings, ModelWithTooFewOutputsFailsEveryFace) {
  withModel("few_outputs.onnx");
  writeJpeg(face("a.jpg"), blocks(1));
  auto r = run();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "所有 1 张图片推理均失败，首个错误: 获取输出数据失败: 模型输出只有 100 个值，至少需要 512 个");
}

TEST_F(Embeddings, CancelKeepsEveryCrop) {
  withModel("random_projection.onnx");
  // Unrelated faces: were the isolated-face filter to run, it would delete them all.
  for (int i = 0; i < 40; ++i) writeJpeg(face("c" + std::to_string(100 + i) + ".jpg"), blocks(1000 + i));
  auto [ctx, cancel] = withCancel(background());
  auto wc = std::make_shared<WindowContext>();
  // Replaces the recording sink. The first event goes out after the tenth crop, so the cancel
  // arrives with most of the 40 still to do.
  wc->events = std::make_shared<CancelOnFirstEvent>(cancel);
  app.setWindowContext(wc);
  auto r = run(ctx);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is(ErrorKind::Cancelled)) << r.error().message();
  std::size_t left = 0;
  for (const auto& e : std::filesystem::directory_iterator(faces)) left += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(left, 40u);
}

TEST_F(Embeddings, FolderErrorsComeBeforeAnyInference) {
  withModel("random_projection.onnx");
  auto missing = extractFaceEmbeddings(app, (appDir / "nope").string(), "P", background());
  ASSERT_FALSE(missing.ok());
  // rfind with position 0 tests for a prefix; the system's own error text follows it.
  EXPECT_EQ(missing.error().message().rfind("读取人脸目录失败: ", 0), 0u) << missing.error().message();
  // The folder is not empty, it just has no jpg, which must give the second message and not the
  // first.
  ASSERT_TRUE(writeFile(face("a.png"), "x", 0644).ok());
  auto none = run();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "人脸目录 " + faces.string() + " 中没有 jpg 文件");
}

TEST(IsolatedFaces, FilterRules) {
  EXPECT_TRUE(filterIsolatedFaces({}, 0.3f).first.empty());
  auto unit = [](std::size_t hot, float w = 1.0f) {
    std::vector<float> v(512, 0.0f);
    v[hot] = w;
    return v;
  };
  // b(i) is the best similarity to any other face; exactly the threshold is kept; vectors of
  // another length take part in no comparison.
  std::vector<float> half(512, 0.0f);
  // 0.3 squared is 0.09, so the second value makes the length 1. The product with "a" is 1 * 0.3
  // plus zeros, which is exactly the threshold with no rounding.
  half[0] = 0.3f;
  half[1] = std::sqrt(1.0f - 0.09f);
  const std::vector<FaceEmbedding> faces = {
      {"a", unit(0)}, {"b", half}, {"c", unit(5)}, {"short", {1.0f, 0.0f, 0.0f}}, {"d", unit(5)}};
  auto [kept, removed] = filterIsolatedFaces(faces, 0.3f);
  // The removed one is "short": it is compared with nothing, so its best stays 0. The others keep
  // their input order.
  EXPECT_EQ(removed, 1);
  ASSERT_EQ(kept.size(), 4u);
  EXPECT_EQ(kept[0].FileName, "a");
  EXPECT_EQ(kept[1].FileName, "b");
  EXPECT_EQ(kept[2].FileName, "c");
  EXPECT_EQ(kept[3].FileName, "d");
  // Negative similarities count as 0.
  auto [k2, r2] = filterIsolatedFaces({{"x", unit(1)}, {"y", unit(1, -1.0f)}}, 0.0f);
  // The product is -1 and counts as 0, which reaches the threshold of 0, so both stay.
  EXPECT_EQ(r2, 0);
  EXPECT_EQ(k2.size(), 2u);
}

TEST(IsolatedFaces, ManyFacesGiveTheSameAnswerOnSeveralTasks) {
  std::mt19937 rng(3);
  std::normal_distribution<float> nd;
  std::vector<FaceEmbedding> faces;
  for (int i = 0; i < 450; ++i) {
    std::vector<float> v(512);
    for (auto& x : v) x = nd(rng);
    // Makes 149 pairs of equal vectors: 2 and 3, 5 and 6, up to 446 and 447. Unrelated random
    // vectors of 512 values have products near 0, far below 0.3.
    if (i % 3 == 0 && i > 0) v = faces[i - 1].Embedding;  // some pairs
    float s = 0;
    for (float x : v) s += x * x;
    for (auto& x : v) x /= std::sqrt(s);
    faces.push_back({"f" + std::to_string(i), v});
  }
  auto [kept, removed] = filterIsolatedFaces(faces, 0.3f);
  std::vector<std::string> want;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    // Plain double loop as the reference. Starting at 0 makes negative products count as 0, as in
    // the filter.
    float b = 0;
    for (std::size_t j = 0; j < faces.size(); ++j)
      if (j != i) b = std::max(b, dot(faces[i].Embedding, faces[j].Embedding));
    if (b >= 0.3f) want.push_back(faces[i].FileName);
  }
  std::vector<std::string> got;
  for (const auto& k : kept) got.push_back(k.FileName);
  EXPECT_EQ(got, want);
  EXPECT_EQ(removed, static_cast<int>(faces.size() - want.size()));
  // Guards the test data: both outcomes must occur, or the comparison would prove little.
  EXPECT_GT(removed, 0);
  EXPECT_LT(removed, 450);
}
