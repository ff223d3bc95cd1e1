// Face vectors from the shared ONNX Runtime session: one picture, a folder of crops with a small
// pool of workers, and the filter that drops faces resembling no other face of the folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/beneath.h"
#include "core/context.h"
#include "core/error.h"
#include "core/image.h"
#include "roles/onnx_runtime.h"
#include "roles/types.h"

namespace q {

class App;

inline constexpr int kFaceInputSide = 112;
inline constexpr std::size_t kFaceInputValues = 3 * kFaceInputSide * kFaceInputSide;  // 37,632

// Only vectors of the model's length take part in a comparison; anything else in a store is
// passed over wherever faces are compared.
inline bool comparableVector(const std::vector<float>& v) { return v.size() == kEmbeddingDim; }
// Dot product in 32-bit floats in index order (the similarity of two unit vectors).
float faceDot(const float* a, const float* b, std::size_t n);

// Fills `buf` (kFaceInputValues floats): red, green, blue planes, each value (v - 127.5) / 128.
void preprocessFaceImage(const Image& img112, float* buf);

// Runs the model on one picture's bytes. `buf` is the caller's input buffer, reused across calls.
Result<FaceEmbedding> embedFacePicture(const ortSession& session, std::string_view bytes, const std::string& name,
                                       std::vector<float>& buf);
// The same for a crop of a folder of the program's (read the one way, within kRolePictureMaxBytes)...
Result<FaceEmbedding> processOneFace(const ortSession& session, const BeneathPath& file, const std::string& name,
                                     std::vector<float>& buf);
// ... and for a picture named from outside (a user's picture, a download in a private work folder).
Result<FaceEmbedding> processOneFace(const ortSession& session, const std::string& path, const std::string& name,
                                     std::vector<float>& buf);

// Every ".jpg" crop of `faceDir` (any case of the ending), isolated faces removed (and their files
// deleted). Progress goes out as "role-cluster-progress" labelled with `projectCode`.
// `shownDir` names the folder in messages (empty: `faceDir`).
Result<std::vector<FaceEmbedding>> extractFaceEmbeddings(App& app, const std::string& faceDir,
                                                         const std::string& projectCode, const ContextPtr& ctx,
                                                         const std::string& shownDir = "");

// Keeps, in order, the faces whose best similarity to any other face is at least `minSimilarity`.
std::pair<std::vector<FaceEmbedding>, int> filterIsolatedFaces(const std::vector<FaceEmbedding>& faces,
                                                               float minSimilarity);

// One picture's vector for a caller; `label` plays no part.
Result<std::vector<float>> runArcFaceOnSingleImage(const std::string& path, const std::string& label);

}  // namespace q
