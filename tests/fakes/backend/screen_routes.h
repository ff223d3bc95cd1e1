// The fake back end's answers for reads of the screens that keep no state, when a test scripts
// none: the tenant's branding (none: the page's own), the copy screen's topic cards (none: the
// page's own), the cover screen's templates and its job list (empty).
#pragma once

namespace q::fake {

class FakeBackend;

void installScreenRoutes(FakeBackend& backend);

}  // namespace q::fake
