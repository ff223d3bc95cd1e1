// Face annotation of analysis pieces: one frame a second of the piece, faces looked for on every
// other frame and matched against the project's role library, and a new silent clip, one frame a
// second and 240 rows high, on which every recognised face carries a white box and its role code.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/beneath.h"
#include "core/context.h"
#include "core/error.h"
#include "roles/face_quality.h"
#include "roles/types.h"

namespace q {

class App;

inline constexpr int kAnnotateFrameRows = 540;
inline constexpr float kFaceMatchMinScore = 0.42f;
// Above this many rows from the top a label sits over its box, otherwise under it.
inline constexpr int kLabelAboveMinY1 = 40;
inline constexpr double kRenderDurationTolerance = 1.5;

// One recognised face: its frame's position in the sorted frame list (from 0), the role code and
// the face's crop box in the 540-row frame.
struct faceAnnotation {
  int frameIdx = 0;
  std::string roleCode;
  int x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// One stored face vector of a role that has a role code.
struct libVec {
  std::string code;
  std::vector<float> vec;
};

// Time limits of the two ffmpeg runs and the pace at which finished frames are picked up; tests
// shorten them, the program never does.
struct FaceAnnotateLimits {
  std::chrono::milliseconds sample{30 * 60 * 1000};
  std::chrono::milliseconds render{30 * 60 * 1000};
  std::chrono::milliseconds watchInterval{100};
};
FaceAnnotateLimits& faceAnnotateLimits();


// Frame examiners of one call: one less than the processors, between 1 and 3, and no more than the
// piece has seconds (0 or less: no such bound).
int annotationExaminerWorkers(double duration);

// The library in the order of the stored vectors: each vector whose crop belongs to a role with a
// role code (the role read later wins a crop two roles name). Vectors of another length are left out.
std::vector<libVec> buildRoleLibrary(const std::vector<RoleCluster>& roles, const std::vector<FaceEmbedding>& vectors);

// The code of the library vector most like `face`, when that score is above 0 and at least 0.42.
std::optional<std::string> matchRoleCode(const std::vector<float>& face, const std::vector<libVec>& library);

// ffmpeg's arguments (after the program) that sample one 540-row frame a second of the piece.
std::vector<std::string> annotationSampleArgs(const std::string& input, const std::string& framePattern,
                                              double start, double duration);
// ffmpeg's arguments that render the frames through the filter script into `output`.
std::vector<std::string> annotationRenderArgs(const std::string& framePattern, const std::string& filterScript,
                                              const std::string& output);

// The label's vertical position: above the box when y1 is at least 40 rows down, else below it.
std::string labelYExpression(const faceAnnotation& a, int frameHeight);

// Frame order, then y1 (smaller first); equal pairs keep their order.
void sortForDrawing(std::vector<faceAnnotation>& annotations);

// The two texts of a render: the filter graph (scale to 240 rows, then one box and one label
// filter per face slot, labels placed by expressions of the frame number) and the sendcmd
// commands that move each box to its face at every frame time, switch slots on and off and change
// a label's text. Annotations are drawn in frame order, then by y1; later ones over earlier ones.
struct AnnotationScripts {
  std::string filter;
  std::string commands;
  int slots = 0;
};
AnnotationScripts buildAnnotationScripts(std::vector<faceAnnotation> annotations, int frameWidth, int frameHeight,
                                         const std::string& fontFamily, const std::string& commandFile);

// The family the labels are drawn in.
std::string annotationFontFamily();

// The rendered clip must last `frames` seconds, give or take 1.5; an unreadable length abandons too.
Status checkRenderedDuration(const Result<double>& measured, long frames);

// What a call found, for callers that want to look at it.
struct FaceAnnotateReport {
  long frames = 0;
  int width = 0;
  int height = 0;
  std::vector<faceAnnotation> annotations;  // in drawing order
  double sampleSeconds = 0;   // the sampling run, frames being examined meanwhile
  double examineSeconds = 0;  // from the end of sampling until every frame was examined
  double renderSeconds = 0;
};

// Replaces the piece `piece` (a file of a folder below the project, opened: the chunk folder's
// piece) with the annotated render of the piece [start, start + duration) of `source`, the film
// the user chose (0 or less: from the beginning / to the end). The role library is read from the
// opened project folder `project`, and the work files are made beside the piece, in the folder
// its place holds. No error only when the piece was replaced. An absent context never ends.
Status annotateChunkFaces(App& app, const ContextPtr& ctx, const std::string& source, const BeneathPath& piece,
                          const BeneathPath& project, double start, double duration,
                          FaceAnnotateReport* report = nullptr);

}  // namespace q
