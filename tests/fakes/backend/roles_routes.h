// The fake back end's answers for the role screens' analysis routes when a test scripts none:
// no shots, no recognition results, nothing applied, no reconcile name.
#pragma once

namespace q::fake {

class FakeBackend;

void installRolesRoutes(FakeBackend& backend);

}  // namespace q::fake
