// The fake back end's routes behind the pipeline's writing steps: the language of a text, the
// streamed copy (set through /__control/outlineCopy), the copywriting agent that writes the same
// copy once it has read the scenes and the film's facts, and the automatic music choice, whose
// material plays from the object store ("auto-bgm.mp3", put there by the test); and the voices: a
// style's preview and the dubbing's narrations are tones, a narration as long as its line.
#pragma once

namespace q::fake {

class FakeBackend;

void installOneClickRoutes(FakeBackend& backend);

}  // namespace q::fake
