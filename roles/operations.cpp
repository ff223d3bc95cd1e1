/*
 * Makes the role operations callable by name: each entry pairs a name with a lambda that forwards
 * its arguments to the function doing the work. Entries whose function needs the program's shared
 * state capture the App by reference; the others work from their arguments alone. Face vectors are
 * the one payload converted here, decoded and checked by embeddingsFromJson before a save and
 * rebuilt by embeddingsToJson after a load. Registration also installs the hook that closes a
 * project's library connection when its folder goes.
 */
#include "roles/operations.h"

#include <charconv>

#include "roles/anchor_names.h"
#include "roles/cast_binding.h"
#include "roles/character_capture.h"
#include "roles/character_search.h"
#include "roles/frame_match.h"
#include "roles/library_ops.h"
#include "roles/role_frames.h"
#include "roles/role_steps.h"
#include "roles/roles_db.h"
#include "shell/projects.h"
#include "shell/app.h"

namespace q {

namespace {

// Writes the same two keys that embeddingsFromJson reads, so a loaded list can be sent back for
// saving; the two must change together.
json embeddingsToJson(const std::vector<FaceEmbedding>& list) {
  // Set to an array explicitly: a plain json value that is never pushed to stays null, and an
  // empty list has to come out as [].
  json out = json::array();
  for (const auto& e : list) {
    json v = json::array();
    for (float f : e.Embedding) v.push_back(shortFloat(f));
    out.push_back({{"FileName", e.FileName}, {"Embedding", std::move(v)}});
  }
  return out;
}

// All or nothing: the first wrong shape returns an error and the entries decoded so far are
// dropped. Unknown keys are ignored, and a missing or null field keeps its default. For example
// [{"FileName":"a.jpg","Embedding":[1,0.5]},{}] gives two entries, the second with nothing filled
// in.
Result<std::vector<FaceEmbedding>> embeddingsFromJson(const json& j) {
  std::vector<FaceEmbedding> out;
  // Null means an empty list and not a mistake, so the save still goes ahead with no vectors.
  if (j.is_null()) return out;
  if (!j.is_array()) return Error("SaveFaceEmbeddings: expected a list of face vectors");
  for (const auto& e : j) {
    if (!e.is_object()) return Error("SaveFaceEmbeddings: expected a list of face vectors");
    FaceEmbedding fe;
    if (auto it = e.find("FileName"); it != e.end() && !it->is_null()) {
      if (!it->is_string()) return Error("SaveFaceEmbeddings: FileName must be text");
      fe.FileName = it->get<std::string>();
    }
    if (auto it = e.find("Embedding"); it != e.end() && !it->is_null()) {
      if (!it->is_array()) return Error("SaveFaceEmbeddings: Embedding must be a list of numbers");
      for (const auto& v : *it) {
        // Integers count as numbers too: 1 becomes 1.0f. Text such as "1" is refused, not
        // converted.
        if (!v.is_number()) return Error("SaveFaceEmbeddings: Embedding must be a list of numbers");
        fe.Embedding.push_back(v.get<float>());
      }
    }
    out.push_back(std::move(fe));
  }
  return out;
}

}  // namespace

// The lambdas keep a reference to app, so app must outlive the registry's use of them. Callers
// find an operation by its text name and pass arguments by position, so renaming an entry or
// reordering its parameters breaks them without a compile error here.
void registerRolesOperations(OperationRegistry& reg, App& app) {
  // A project folder removed takes its library's connection with it.
  setProjectFolderClosing([](const BeneathPath& project) { (void)closeRolesDBHandles(project); });
  reg.add("ExtractRoleFrames", [&app](const std::string& film, const std::string& dir, const std::string& code) {
    return ExtractRoleFrames(app, film, dir, code);
  });
  reg.add("ExtractAndDetectRoleFrames", [&app](const std::string& film, const std::string& dir,
                                               const std::string& code) {
    return ExtractAndDetectRoleFrames(app, film, dir, code);
  });
  reg.add("ClusterRoleFaces",
          [&app](const std::string& dir, const std::string& code) { return ClusterRoleFaces(app, dir, code); });
  reg.add("DetectRoleFaces",
          [&app](const std::string& dir, const std::string& code) { return DetectRoleFaces(app, dir, code); });
  // Carries no project or code: what to cancel has to be found from the app alone.
  reg.add("CancelRoleExtraction", [&app]() { return CancelRoleExtraction(app); });
  reg.add("ResetProjectWorkflow", [](const std::string& dir) { return ResetProjectWorkflow(dir); });

  // The folder is checked before the list, so a bad folder is the error reported even when the
  // list is malformed too. The return type is spelled out because the branches return different
  // types, which a lambda cannot deduce.
  reg.add("SaveFaceEmbeddings", [](const std::string& projectDir, const json& list) -> Status {
    if (!projectPlace(projectDir).ok()) return Error("非法的项目目录路径");
    auto decoded = embeddingsFromJson(list);
    if (!decoded.ok()) return decoded.error();
    return SaveFaceEmbeddings(projectDir, *decoded);
  });
  // Checks the folder as the save does. Result<json> is named so that both the errors and the
  // converted list fit one return type.
  reg.add("LoadFaceEmbeddings", [](const std::string& projectDir) -> Result<json> {
    if (!projectPlace(projectDir).ok()) return Error("非法的项目目录路径");
    auto list = LoadFaceEmbeddings(projectDir);
    if (!list.ok()) return list.error();
    return embeddingsToJson(*list);
  });

  reg.add("CheckRoleFramesStatus", [](const std::string& dir) { return CheckRoleFramesStatus(dir); });
  reg.add("GetRoles", [](const std::string& dir) { return GetRoles(dir); });
  reg.add("GetGarbageClusters", [](const std::string& dir) { return GetGarbageClusters(dir); });
  reg.add("MoveGarbageFacesToRole", [](const std::string& dir, std::int64_t roleId, const std::string& names) {
    return MoveGarbageFacesToRole(dir, roleId, names);
  });
  reg.add("GetRoleFaceImage",
          [](const std::string& dir, const std::string& name) { return GetRoleFaceImage(dir, name); });
  // The roles arrive as one text and are passed on undecoded, unlike the json list of
  // SaveFaceEmbeddings.
  reg.add("SaveRoles", [](const std::string& dir, const std::string& roles) { return SaveRoles(dir, roles); });

  reg.add("ExtractVideoFrame",
          [](const std::string& video, const std::string& time) { return ExtractVideoFrame(video, time); });
  reg.add("MatchImageToRole", [](const std::string& dir, const std::string& picture, const std::string& code) {
    return MatchImageToRole(dir, picture, code);
  });

  reg.add("BindRolesToCast", [](const std::string& dir, const std::string& code, const std::string& cast) {
    return BindRolesToCast(dir, code, cast);
  });
  reg.add("ManualBindCastToRole", [](const std::string& dir, const std::string& actor, const std::string& character,
                                     std::int64_t roleId) { return ManualBindCastToRole(dir, actor, character, roleId); });

  // Takes a code and a segment number but no project folder, unlike the character searches below.
  reg.add("CaptureCharacterFrame", [](const std::string& code, int segment, const std::string& appear,
                                      const std::string& token, const std::string& base) {
    return CaptureCharacterFrame(code, segment, appear, token, base);
  });

  // Six of the seven parameters after the folder's type are plain strings as well, so swapping two
  // compiles silently; keep the order equal in the lambda and the call.
  reg.add("AnchorRoleNames", [&app](const std::string& dir, const std::string& code, const std::string& title,
                                    const std::string& cast, const std::string& evidence, const std::string& token,
                                    const std::string& base) {
    return AnchorRoleNames(app, dir, code, title, cast, evidence, token, base);
  });
  reg.add("SearchCharacter", [](const std::string& dir, std::int64_t roleId, const std::string& title,
                                const std::string& prompt, const std::string& excluded, const std::string& token,
                                const std::string& base) {
    return SearchCharacter(dir, roleId, title, prompt, excluded, token, base);
  });
  // Registered beside SearchCharacter under its own name, so callers of the seven-argument form
  // keep working. The ten arguments here are not that list with more at the end: video comes
  // before title, and cast and evidence come before token.
  reg.add("SearchCharacterV2", [](const std::string& dir, std::int64_t roleId, const std::string& video,
                                  const std::string& title, const std::string& prompt, const std::string& excluded,
                                  const std::string& cast, const std::string& evidence, const std::string& token,
                                  const std::string& base) {
    return SearchCharacterV2(dir, roleId, video, title, prompt, excluded, cast, evidence, token, base);
  });
}

}  // namespace q
