// The fake back end's chapter store: chapters per project code behind the chapter list, save
// and clear routes, seeded and read through /__control/chapters; the script generator writing
// into it (answers set through /__control/generatedScripts, per project or for every project)
// and the streamed subtitle translation.
#pragma once

#include <string>

#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {

void installWritingRoutes(FakeBackend& backend);

// A streamed AI answer: a ready frame, the text in deltas of a few bytes, the done frame.
Reply streamed(const std::string& text);

}  // namespace q::fake
