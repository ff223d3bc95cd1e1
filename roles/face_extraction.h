// Faces of a whole folder of sampled frames: crops by a pool of detection workers, then the
// crops' vectors, the clustering into roles and the stored role library, in one call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/context.h"
#include "roles/face_detector.h"

namespace q {

class App;

// One examined frame: its faces and its position in the listing.
struct frameResult {
  int faces = 0;
  std::size_t index = 0;
};

struct FaceExtractionOptions {
  // The cascade the run unpacks its detector from (empty: no detector, nothing is done).
  std::string_view cascade = faceCascadeData();
  // Ends the run early: no further frame is examined, and nothing is embedded, clustered or
  // stored; the crops already written stay. The role step that calls this never cancels it.
  ContextPtr ctx;
  // Detection workers; 0: one less than the processors, between 1 and 6.
  int workers = 0;
  // The project folder whose roles database is filled (empty: `faceDir`'s parent), and the face
  // folder as its user knows it, for messages (empty: `faceDir`). A caller that works through an
  // opened folder's path gives both.
  std::string projectDir;
  std::string shownFaceDir;
};

// Frame workers for this machine: clamp(processors - 1, 1, 6).
int faceExtractionWorkers();

// Crops every face of the ".jpg" frames of `frameDir` into `faceDir` ("role-faces-progress" after
// each frame), then, when there were faces, embeds them, clusters them with the threshold 0.36 and
// stores roles, garbage clusters and vectors in the project's roles database (options.projectDir).
// Answers the number of crops written; later failures are only logged.
int detectAndCropFaces(App& app, const std::string& frameDir, const std::string& faceDir,
                       const std::string& projectCode);
int detectAndCropFaces(App& app, const std::string& frameDir, const std::string& faceDir,
                       const std::string& projectCode, const FaceExtractionOptions& options);

}  // namespace q
