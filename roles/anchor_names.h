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

#include "roles/types.h"

namespace q {

class App;

std::string AnchorRoleNames(App& app, const std::string& projectDir, const std::string& projectCode,
                            const std::string& movieTitle, const std::string& castJSON,
                            const std::string& evidenceJSON, const std::string& token, const std::string& apiBase);

// What the page gathered for one role key.
struct roleRecognitionEvidence {
  std::vector<std::pair<std::string, std::int64_t>> suspectedNames;  // name, count
  std::string dialogueExcerpt;
};
// By role key; empty, "{}", "null" or undecodable text is no evidence.
std::map<std::string, roleRecognitionEvidence> decodeEvidenceMap(const std::string& text);
// One record ("suspectedNames", "dialogueExcerpt"); members of the wrong type are left out.
roleRecognitionEvidence decodeEvidence(const json& j);
// The first suspected name that is neither blank nor English, trimmed; "" when none.
std::string firstChineseSuspect(const roleRecognitionEvidence& ev);

std::string buildAnchorRolesContext(const std::vector<RoleCluster>& batch, const std::map<std::int64_t, int>& rankById,
                                    int totalRoles, const std::map<std::string, roleRecognitionEvidence>& evidence,
                                    const std::string& castCaptions, const std::vector<std::string>& anchoredLines);

std::map<std::string, std::string> parseAnchorNames(const std::string& answer);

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
