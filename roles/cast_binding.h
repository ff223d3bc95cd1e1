// Cast binding: which role each cast member's picture resembles most, the user's choice stored
// as a rename plus an entry of "cast_bindings.json", and the plain download both use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/error.h"
#include "roles/roles_db.h"
#include "core/json.h"

namespace q {

std::string BindRolesToCast(const std::string& projectDir, const std::string& projectCode, const std::string& castJSON);
// A rename whose binding a kill left unwritten (the note roles.db keeps with the name): written
// now, under the list's lock. Nothing to do costs one read of roles.db.
Status finishPendingCastBinding(RolesDB& db, const BeneathPath& project);
std::string ManualBindCastToRole(const std::string& projectDir, const std::string& actorName,
                                 const std::string& character, std::int64_t roleId);

// Limit of one download (tests shorten it); bodies above the poster cache's cap are refused.
extern std::chrono::milliseconds kCastDownloadTimeout;

// GET without token or tenant header; only http(s); a 2xx body lands in `path` (through a ".part"
// name, so a cut or refused download leaves nothing under the final name).
Status downloadToFile(const std::string& url, const std::string& path);

// One member of a cast list: the four texts, trimmed (a value that is not text counts empty).
struct castCandidate {
  std::string name, character, profilePath, stillPath;
};
// A JSON list of cast objects; null counts as an empty list.
Result<std::vector<castCandidate>> decodeCastList(const std::string& text);

}  // namespace q
