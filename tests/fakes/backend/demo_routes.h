// Stand-ins for what the demo's screens ask beside the workflow: the voices of each engine, the
// recommended titles and the cover jobs. Installed by POST /__control/demoStandIns
// {"voices": {engine: [voice, ...]}, "titles": [{"title", "content"}, ...], "coverPendingMs",
// "coverDrawnMs"} until the next reset (the demo world's seed does it), so the other tests'
// unscripted answers stay as they were. A cover job waits for a worker until coverPendingMs after
// its submission (1000), is drawn until coverDrawnMs (3000), then is done; the jobs are kept with
// the world.
#pragma once

#include <optional>

#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {

void installDemoRoutes(FakeBackend& backend);

// GET /stand-in/covers/<job>-<width>x<height>.bmp: a cover job's picture, made from its name
// alone, so it is there after a restart too.
std::optional<Reply> coverPicture(const Logged& l);

}  // namespace q::fake
