#include "tests/fakes/backend/roles_routes.h"

#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {

// Plain answers, so that a test's scripted answer for the same route replaces them.
void installRolesRoutes(FakeBackend& backend) {
  const std::string base = "/desktop/video/analysis/";
  backend.on("POST", base + "reconcile", Reply::envelope({{"results", json::array()}}));
  backend.on("POST", base + "reconcileApply", Reply::envelope({{"renamed_rows", 0}}));
  backend.on("POST", base + "reconcileRoleCharacter", Reply::envelope({{"name", ""}, {"accuracy", 0}}));
}

}  // namespace q::fake
