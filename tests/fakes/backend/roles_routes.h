// Routes of the role naming and search flows that a fixed script cannot give: an upload token
// whose pre-signed address is this back end's own object store. Scripted answers still win.
#pragma once

#include <optional>

#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {

// The answer for a request nothing was scripted for, when it is one of these routes.
std::optional<Reply> rolesRoute(FakeBackend& fb, const Logged& l);

}  // namespace q::fake
