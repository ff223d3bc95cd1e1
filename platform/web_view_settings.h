// The web view's settings, shared by the window shell and the benchmarks' blank-page anchor so
// that the two are measured alike.
#pragma once

#include <webkit2/webkit2.h>

#include "platform/gl_renderer.h"

namespace q {

// Media, microphone, no pop-ups or developer tools; drawing without accelerated compositing where
// the GL renderer is a software one (with a real GPU the web view's default stays).
void applyWebViewSettings(WebKitSettings* settings, const GlFindings& gl, bool consoleToStdout);

}  // namespace q
