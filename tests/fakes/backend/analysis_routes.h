// The fake back end's analysis service: upload addresses, the object-store uploads it accepts
// (length, SHA-256 and headers logged; a sink keeps nothing else), the streamed analysis, the
// resume state with its history, and the stored results. Scripted answers of FakeBackend win
// over it; /__control/analysis seeds and reads it.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/backend/fake_backend.h"

namespace httplib {
struct Request;
class ContentReader;
}  // namespace httplib

namespace q::fake {

// The scene list of saved results ({segment index: save body}) as the back end gives it: each
// saved scene with its segment ("segmentIndex"), its place there ("localSceneIndex"), its text as
// "plot", and a "scene_index" (and "scene_id") through the whole list, from 1, where the save has
// none.
json flatScenes(const std::map<long long, json>& savesBySegment);

struct PutRecord {
  std::string key;
  std::size_t length = 0;
  std::string sha256;  // lower-case hex
  std::map<std::string, std::string> headers;  // names lower-cased
};

class AnalysisService {
 public:
  // Answers the service's routes; none for every other request.
  std::optional<Reply> route(const Logged& l, const std::string& baseUrl);
  // POST /__control/analysis (seed) and GET (read everything).
  Reply control(const Logged& l);
  // Reads an object-store upload as it arrives; answers the body unless in sink mode.
  std::string readUpload(const httplib::Request& req, const httplib::ContentReader& read);
  void reset();

  void setSinkMode(bool on);
  // Uploads wait before their body is read while this is on (at most 10 s).
  void setUploadStall(bool on);
  bool sinkMode() const;
  // Answers for analyses of one segment, served in request order before the default stream.
  void scriptAnalyze(const std::string& project, int segment, Reply reply);
  // A persistent answer for every analysis of an uploaded clip with this SHA-256 (lower-case hex);
  // it comes before the per-segment answers.
  void scriptAnalyzeBySha(const std::string& sha256, Reply reply);
  // A project's film and lists: {"video_path", "file_info" (text), "segments", "scenes"}, each
  // optional. The segment list falls back to the saved results' times, the scene list to their
  // scenes.
  void seedProject(const std::string& project, const json& seed);
  // The analysis text the default stream sends (deltas, then "done").
  void setDefaultAnalysis(const std::string& analysis);
  static std::string defaultAnalysis();
  void seedState(const std::string& project, const json& state);
  void setRecalibrateFails(bool fails);
  // Called for each analysis request before it is answered (tests: block, count, reorder).
  void onAnalyze(std::function<void(const std::string& project, int segment)> hook);

  json state(const std::string& project) const;
  json stateHistory(const std::string& project) const;  // every "set" body in order
  json saves(const std::string& project) const;         // every "save" body in order
  json violations(const std::string& project) const;
  int clears(const std::string& project) const;
  std::vector<PutRecord> puts() const;
  json toJson() const;
  // The resume states, saved results and violation records, for the kept world
  // (FakeBackend::keep).
  json kept() const;
  void restore(const json& kept);

 private:
  mutable std::mutex mu_;
  bool sink_ = false;
  std::atomic<bool> stallUploads_{false};
  bool recalibrateFails_ = false;
  std::string defaultAnalysis_ = defaultAnalysis();
  int nextKey_ = 0;
  struct KeyOwner {
    std::string project;
    int segment = 0;
  };
  std::map<std::string, KeyOwner> keys_;  // handed out by the upload-token route
  std::vector<PutRecord> puts_;
  std::map<std::string, std::map<int, std::deque<Reply>>> scripted_;
  std::map<std::string, Reply> bySha_;
  std::map<std::string, json> projects_;
  std::optional<Reply> projectRoute(const Logged& l, const std::string& project);
  std::map<std::string, json> states_, history_, saves_, violations_;
  std::map<std::string, int> clears_;
  std::function<void(const std::string&, int)> hook_;
};

}  // namespace q::fake
