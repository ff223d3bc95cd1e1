// The fake back end's routes behind the pipeline and scene list screens: the segments' status,
// a segment's stored result, a scene's shots, scene and shot text updates, the deletion of a
// segment, the violation clear, the scene clear and the style list. Their state sits on top of
// the analysis service's saves; scripted one-shot and query answers come before them.
#pragma once

namespace q::fake {

class FakeBackend;

void installPipelineRoutes(FakeBackend& backend);

}  // namespace q::fake
