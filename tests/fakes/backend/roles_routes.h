// The fake back end's answers for the role screens' analysis routes when a test scripts none:
// no shots, no recognition results, nothing applied, no reconcile name; and the AI naming of
// roles once /__control/anchorNames has given the names.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace q::fake {

class FakeBackend;

void installRolesRoutes(FakeBackend& backend);

// The roles a naming request asks about, from its roles context: each role's code and its
// screen-time rank (0 when the line gives none).
std::vector<std::pair<std::string, int>> anchorBatchRoles(const std::string& context);

}  // namespace q::fake
