// What the GL stack says about the renderer the web view would draw its composited layers with.
// Accelerated compositing pays only with a real GPU: a software renderer (llvmpipe, softpipe) draws
// every layer on the processor and keeps its buffers in ordinary memory, hundreds of megabytes for
// the workbench page, so there the web view draws without it.
#pragma once

#include <string>
#include <string_view>

namespace q {

struct GlFindings {
  std::string renderer;  // GL_RENDERER, empty when none was read
  std::string source;    // what decided: "EGL", "LIBGL_ALWAYS_SOFTWARE", "QUIMBREL_TEST_GL" or "no GL"
  bool software = true;  // a software renderer, or no GL at all
};

// Renderer names of software rasterisers, in any case.
bool isSoftwareRenderer(std::string_view renderer);

// Decides without a GL context where the environment already says it: QUIMBREL_TEST_GL
// ("software" or "hardware", tests and benchmarks only) first, then Mesa's LIBGL_ALWAYS_SOFTWARE.
// Otherwise reads GL_RENDERER through EGL on GDK's default display (GTK must be initialised).
GlFindings findGl();

}  // namespace q
