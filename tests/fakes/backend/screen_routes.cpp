#include "tests/fakes/backend/screen_routes.h"

#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {

// Plain answers, so that a test's scripted answer for the same route replaces them.
void installScreenRoutes(FakeBackend& backend) {
  backend.on("GET", "/desktop/config", Reply::envelope(json::object()));
  backend.on("GET", "/desktop/copywritingTopic/list", Reply::envelope({{"cards", json::array()}}));
  backend.on("GET", "/desktop/project/coverTemplates",
             Reply::envelope({{"templates", json::array()}, {"categories", json::array()}, {"aspect_ratios", json::array()}}));
  // a handler, so that the demo's cover jobs (demo_routes.h) can take its place
  backend.onHandler("GET", "/desktop/project/coverJobList", [](const Logged&) { return Reply::envelope({{"list", json::array()}}); });
}

}  // namespace q::fake
