// The fake back end's chapter store: chapters per project code behind the chapter list, save
// and clear routes, seeded and read through /__control/chapters; the script generator writing
// into it (answers set through /__control/generatedScripts) and the streamed subtitle
// translation.
#pragma once

namespace q::fake {

class FakeBackend;

void installWritingRoutes(FakeBackend& backend);

}  // namespace q::fake
