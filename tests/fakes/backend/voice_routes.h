// The fake back end's narration styles: a store behind /desktop/style/list, save, delete and
// setDefault, seeded and read through /__control/styles.
#pragma once

namespace q::fake {

class FakeBackend;

void installVoiceRoutes(FakeBackend& backend);

}  // namespace q::fake
