// AI naming of roles: batches of up to fifteen eligible roles shown to the back end's vision
// service as a card video (with the cast picture and a context text), one name read back per
// role key and stored when accepted.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "roles/answer_text.h"
#include "roles/types.h"

namespace q {

class App;

std::string AnchorRoleNames(App& app, const std::string& projectDir, const std::string& projectCode,
                            const std::string& movieTitle, const std::string& castJSON,
                            const std::string& evidenceJSON, const std::string& token, const std::string& apiBase);

std::string buildAnchorRolesContext(const std::vector<RoleCluster>& batch, const std::map<std::int64_t, int>& rankById,
                                    int totalRoles, const std::map<std::string, roleRecognitionEvidence>& evidence,
                                    const std::string& castCaptions, const std::vector<std::string>& anchoredLines);


// Limits of the two requests (tests shorten them).
struct AnchorLimits {
  std::chrono::milliseconds anchor{300000};
  std::chrono::milliseconds translate{60000};
};
AnchorLimits& anchorLimits();

std::string translateCharacterNameViaPHP(const std::string& apiBase, const std::string& token,
                                         const std::string& movieTitle, const std::string& englishName);

// 1-based position of every role after a stable sort by face count, largest first.
std::map<std::int64_t, int> roleRanks(const std::vector<RoleCluster>& roles);

}  // namespace q
