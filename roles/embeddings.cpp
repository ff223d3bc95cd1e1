/*
 * Turns face crops into unit-length vectors by decoding each picture, scaling it to the model's
 * input size and running it through an ONNX Runtime session. For a folder, a feeder thread queues
 * the file names, up to four workers compute vectors on one shared session, and the calling thread
 * collects results and reports progress. After all threads have been joined, faces that resemble
 * no other face are dropped from the list and their crop files removed. A single picture takes the
 * same path to its vector, without threads or filtering.
 */
#include "roles/embeddings.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <cmath>
#include <filesystem>
#include <thread>

#include "core/files.h"
#include "core/log.h"
#include "core/sync.h"
#include "roles/face_crops.h"
#include "roles/frame_files.h"
#include "shell/app.h"

namespace q {

namespace fs = std::filesystem;

namespace {

struct faceJob {
  std::size_t index = 0;
  std::string name;
};

// When err is set, emb is left empty; the collector looks at err first.
struct faceResult {
  FaceEmbedding emb;
  std::optional<Error> err;
};

}  // namespace

// For unit-length vectors this is the cosine similarity. Both arrays must hold at least n values.
float faceDot(const float* a, const float* b, std::size_t n) {
  float s = 0;
  for (std::size_t k = 0; k < n; ++k) s += a[k] * b[k];
  return s;
}

// Writes three separate planes, red, green, then blue, instead of interleaved pixels. The image
// must already have the input size and buf must have room for all three planes. A channel value of
// 0 becomes about -0.996 and 255 about 0.996.
void preprocessFaceImage(const Image& img, float* buf) {
  constexpr int plane = kFaceInputSide * kFaceInputSide;
  for (int y = 0; y < kFaceInputSide; ++y) {
    for (int x = 0; x < kFaceInputSide; ++x) {
      std::uint8_t rgb[3];
      img.rgb8(x, y, rgb);
      const int i = y * kFaceInputSide + x;
      buf[i] = (static_cast<float>(rgb[0]) - 127.5f) / 128.0f;
      buf[plane + i] = (static_cast<float>(rgb[1]) - 127.5f) / 128.0f;
      buf[2 * plane + i] = (static_cast<float>(rgb[2]) - 127.5f) / 128.0f;
    }
  }
}

// The folder run uses this overload, with a file reached through the opened folder; the one below
// takes a plain path. Both cap the bytes read and leave the rest to embedFacePicture.
Result<FaceEmbedding> processOneFace(const ortSession& s, const BeneathPath& file, const std::string& name,
                                     std::vector<float>& buf) {
  auto bytes = readFile(file, kRolePictureMaxBytes);
  if (!bytes.ok()) return Error::wrap("打开文件失败: ", bytes.error());
  return embedFacePicture(s, *bytes, name, buf);
}

Result<FaceEmbedding> processOneFace(const ortSession& s, const std::string& path, const std::string& name,
                                     std::vector<float>& buf) {
  auto bytes = readRegularFile(path, kRolePictureMaxBytes);
  if (!bytes.ok()) return Error::wrap("打开文件失败: ", bytes.error());
  return embedFacePicture(s, *bytes, name, buf);
}

// buf is scratch space owned by the caller and reused between pictures. Concurrent calls need a
// buffer each, because the input tensor points straight into it.
Result<FaceEmbedding> embedFacePicture(const ortSession& s, std::string_view bytes, const std::string& name,
                                       std::vector<float>& buf) {
  const onnxRuntimeAPI& api = s.api;
  auto decoded = decodeImage(bytes);
  if (!decoded.ok()) return Error::wrap("解码图片失败: ", decoded.error());
  const Image* img = &*decoded;
  // Declared outside the branch because img may point to it until preprocessing is done.
  Image resized;
  if (img->width != kFaceInputSide || img->height != kFaceInputSide) {
    resized = scaleImage(*img, kFaceInputSide, kFaceInputSide);
    img = &resized;
  }
  buf.resize(kFaceInputValues);
  preprocessFaceImage(*img, buf.data());

  // One picture, three channels, height, width: the plane order that preprocessFaceImage writes.
  static const std::int64_t shape[4] = {1, 3, kFaceInputSide, kFaceInputSide};
  OrtValue* input = nullptr;
  if (auto st = api.checkStatus(api.createTensorWithDataAsOrtValue(s.memInfo, buf.data(), buf.size() * sizeof(float),
                                                                    shape, 4, ort::kTensorElementFloat, &input));
      !st.ok())
    return Error::wrap("创建输入张量失败: ", st.error());
  const char* inNames[1] = {s.inNameC.c_str()};
  const char* outNames[1] = {s.outNameC.c_str()};
  OrtValue* output = nullptr;
  const OrtValue* inputs[1] = {input};
  // The status is kept unchecked for a moment so that the input tensor is released on success and
  // failure alike. It does not own buf, which must stay unchanged until the run has returned.
  OrtStatus* runStatus = api.run(s.session, nullptr, inNames, inputs, 1, outNames, 1, &output);
  api.releaseValue(input);
  if (auto st = api.checkStatus(runStatus); !st.ok()) {
    if (output != nullptr) api.releaseValue(output);
    return Error::wrap("推理失败: ", st.error());
  }
  void* data = nullptr;
  if (auto st = api.checkStatus(api.getTensorMutableData(output, &data)); !st.ok()) {
    api.releaseValue(output);
    return Error::wrap("获取输出数据失败: ", st.error());
  }
  // Never read past the output: it must be a float tensor of at least 512 values.
  OrtTensorTypeAndShapeInfo* info = nullptr;
  if (auto st = api.checkStatus(api.getTensorTypeAndShape(output, &info)); !st.ok()) {
    api.releaseValue(output);
    return Error::wrap("获取输出数据失败: ", st.error());
  }
  int elemType = 0;
  std::size_t count = 0;
  Status shapeSt = api.checkStatus(api.getTensorElementType(info, &elemType));
  if (shapeSt.ok()) shapeSt = api.checkStatus(api.getTensorShapeElementCount(info, &count));
  // Released before the status is examined, so one call covers both outcomes of the two queries.
  api.releaseTensorTypeAndShapeInfo(info);
  if (!shapeSt.ok()) {
    api.releaseValue(output);
    return Error::wrap("获取输出数据失败: ", shapeSt.error());
  }
  if (elemType != ort::kTensorElementFloat || count < kEmbeddingDim || data == nullptr) {
    api.releaseValue(output);
    if (elemType != ort::kTensorElementFloat) return Error("获取输出数据失败: 模型输出不是 float 张量");
    return Error("获取输出数据失败: 模型输出只有 " + std::to_string(count) + " 个值，至少需要 " +
                 std::to_string(kEmbeddingDim) + " 个");
  }
  const float* values = static_cast<const float*>(data);
  // Copied before the output is released, since data points into that tensor. Values beyond the
  // first kEmbeddingDim are ignored.
  std::vector<float> vec(values, values + kEmbeddingDim);
  api.releaseValue(output);

  float sum = 0;
  for (float v : vec) sum += v * v;
  const float norm = std::sqrt(sum);
  // An all-zero vector stays as it is; dividing by 0 would fill it with NaN. Otherwise each value
  // is divided by the length, as 3 and 4 become 0.6 and 0.8.
  if (norm > 0) {
    for (float& v : vec) v /= norm;
  }
  return FaceEmbedding{name, std::move(vec)};
}

// Keeps a face when its best similarity to some other face reaches minSimilarity, and returns the
// kept faces in input order with the number dropped.
std::pair<std::vector<FaceEmbedding>, int> filterIsolatedFaces(const std::vector<FaceEmbedding>& faces,
                                                               float minSimilarity) {
  const std::size_t n = faces.size();
  if (n == 0) return {{}, 0};
  // A face without a comparable partner, or with only negative similarities, stays at 0, so a
  // positive threshold drops it.
  std::vector<float> best(n, 0.0f);
  // Compares the faces of [lo, hi) with the whole list. Each pair is computed from both sides,
  // which lets a thread write only its own part of best and need no lock.
  auto work = [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      const auto& a = faces[i].Embedding;
      if (!comparableVector(a)) continue;
      float b = 0;
      for (std::size_t j = 0; j < n; ++j) {
        if (j == i || !comparableVector(faces[j].Embedding)) continue;
        const float d = faceDot(a.data(), faces[j].Embedding.data(), a.size());
        if (d > b) b = d;
      }
      best[i] = b;
    }
  };
  std::size_t tasks = 1;
  // hardware_concurrency may return 0 when the count is unknown; the clamp turns that into one
  // task.
  if (n >= 400) tasks = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
  if (tasks == 1) {
    work(0, n);
  } else {
    // Rounded up so that the blocks cover every face: 1001 faces on 8 tasks give blocks of 126,
    // the last one holding 119.
    const std::size_t block = (n + tasks - 1) / tasks;
    std::vector<std::thread> threads;
    for (std::size_t lo = 0; lo < n; lo += block) threads.emplace_back(work, lo, std::min(n, lo + block));
    for (auto& t : threads) t.join();
  }
  std::vector<FaceEmbedding> kept;
  for (std::size_t i = 0; i < n; ++i)
    if (best[i] >= minSimilarity) kept.push_back(faces[i]);
  const int removed = static_cast<int>(n - kept.size());
  return {std::move(kept), removed};
}

Result<std::vector<FaceEmbedding>> extractFaceEmbeddings(App& app, const std::string& faceDir,
                                                         const std::string& projectCode, const ContextPtr& ctx,
                                                         const std::string& shownDir) {
  auto session = getOrtSession();
  if (!session.ok()) return session.error();
  // Every crop is read and removed through the folder opened once here.
  auto folder = pathBeneath(faceDir, {});
  if (!folder.ok()) return Error::wrap("读取人脸目录失败: ", folder.error());
  if (!folder->isFolder())
    return Error("读取人脸目录失败: 不是目录: " + (shownDir.empty() ? folder->shown().string() : shownDir));

  std::vector<std::string> files;
  {
    std::error_code ec;
    fs::directory_iterator it(folder->path(), ec);
    if (ec) return Error("读取人脸目录失败: " + ec.message());
    std::vector<std::string> names;
    for (const auto& e : it) {
      std::error_code sec;
      // The link itself is examined, not its target, so a link to a directory is not skipped here.
      if (e.symlink_status(sec).type() == fs::file_type::directory) continue;
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order; sorting fixes the order in which jobs are queued.
    // Results still arrive in the order the workers finish.
    std::sort(names.begin(), names.end());
    for (auto& nm : names)
      if (hasJpgEnding(nm)) files.push_back(std::move(nm));
  }
  if (files.empty()) return Error("人脸目录 " + (shownDir.empty() ? faceDir : shownDir) + " 中没有 jpg 文件");
  const std::size_t total = files.size();
  logArcFace("找到 " + std::to_string(total) + " 个人脸图片");

  // Room for every file: neither the feeder nor a worker ever waits on a full queue.
  BoundedQueue<faceJob> jobs(total);
  BoundedQueue<faceResult> results(total);
  const std::size_t nWorkers = std::min<std::size_t>(total, 4);
  const OrtSessionPtr shared = *session;

  std::thread feeder([&] {
    for (std::size_t i = 0; i < total; ++i) {
      // Cancelling only stops the feeding. The queue is closed either way, because the workers
      // loop until it yields nothing more.
      if (ctx->done()) break;
      jobs.put(faceJob{i, files[i]});
    }
    jobs.close();
  });
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < nWorkers; ++w) {
    workers.emplace_back([&] {
      std::vector<float> buf(kFaceInputValues);
      while (auto job = jobs.get()) {
        if (ctx->done()) return;
        auto crop = folder->below(job->name);
        // A crop that cannot be reached becomes a failed result like a failed inference, so the
        // done count still reaches the total.
        auto r = crop.ok() ? processOneFace(*shared, *crop, job->name, buf) : Result<FaceEmbedding>(crop.error());
        faceResult fr;
        if (r.ok()) {
          fr.emb = std::move(*r);
        } else {
          fr.err = r.error();
        }
        results.put(std::move(fr));
      }
    });
  }
  // The result queue may close only after the last worker has ended, otherwise a late result would
  // meet a closed queue. A separate thread waits for that while the calling thread keeps
  // collecting.
  std::thread closer([&] {
    for (auto& t : workers) t.join();
    results.close();
  });

  std::vector<FaceEmbedding> list;
  std::size_t done = 0, failed = 0;
  std::string firstError;
  while (auto res = results.get()) {
    ++done;
    if (res->err) {
      // This is the first failure to arrive, not necessarily that of the first file by name.
      if (failed == 0) firstError = shownText(res->err->message());
      ++failed;
    } else {
      list.push_back(std::move(res->emb));
    }
    // Reports every tenth result and the last one. The progress value is scaled to end at 85: 50
    // of 200 gives 21, the fraction being cut off.
    if (done % 10 == 0 || done == total) {
      logArcFace("推理进度: " + std::to_string(done) + "/" + std::to_string(total) + " (成功: " +
          std::to_string(list.size()) + ", 失败: " + std::to_string(failed) + ")");
      app.emit("role-cluster-progress",
               {{"code", projectCode},
                {"progress", static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 85)},
                {"current", done},
                {"total", total},
                {"stage", "embedding"}});
    }
    if (ctx->done()) break;
  }
  // The faces in flight finish; their results are dropped with the queue.
  feeder.join();
  closer.join();

  logArcFace("推理完成: 成功 " + std::to_string(list.size()) + ", 失败 " + std::to_string(failed));
  // A cancelled run leaves here, before the filter, so an incomplete set of faces never causes
  // crops to be removed.
  if (auto e = ctx->err()) return *e;
  // Some failures are tolerated as long as at least one face succeeded.
  if (list.empty() && failed > 0)
    return Error("所有 " + std::to_string(failed) + " 张图片推理均失败，首个错误: " + firstError);

  auto [kept, removed] = filterIsolatedFaces(list, 0.3f);
  if (removed > 0) {
    logArcFace("过滤孤立人脸: 删除 " + std::to_string(removed) + " 个误判，剩余 " + std::to_string(kept.size()) + " 个");
    std::vector<char> keep(list.size(), 0);
    std::size_t k = 0;
    // kept is a subsequence of list in the same order, so one forward walk finds the survivors.
    // With list a, b, c, d and kept a, c, the flags become 1, 0, 1, 0.
    for (std::size_t i = 0; i < list.size() && k < kept.size(); ++i) {
      if (list[i].FileName == kept[k].FileName) {
        keep[i] = 1;
        ++k;
      }
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (keep[i]) continue;
      // Removal is best effort and its outcome does not change the returned list. Crops whose
      // inference failed are not in list, so their files stay.
      if (auto crop = folder->below(list[i].FileName); crop.ok()) (void)crop->remove();
    }
  }
  return kept;
}

// The vector is normalised the same way as those of a folder run, so it can be compared with them
// by faceDot.
Result<std::vector<float>> runArcFaceOnSingleImage(const std::string& path, const std::string& label) {
  (void)label;
  auto session = getOrtSession();
  if (!session.ok()) return session.error();
  std::vector<float> buf(kFaceInputValues);
  auto r = processOneFace(**session, path, fs::path(path).filename().string(), buf);
  if (!r.ok()) return r.error();
  return std::move(r->Embedding);
}

}  // namespace q
