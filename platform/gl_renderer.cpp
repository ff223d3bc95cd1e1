/*
 * Decides whether the web view's drawing would run on a software renderer. findGl asks the
 * environment first and only then eglRenderer, which opens the display through gdkEglDisplay,
 * makes a throwaway context, copies its renderer name and takes it all down again;
 * isSoftwareRenderer then judges that name. A failure to get a name counts as software.
 */
#include "platform/gl_renderer.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include <cstdlib>
#include <optional>

#include "core/numbers.h"

namespace q {

namespace {

// Spelled out here, as only EGL headers are included and no GL header; glGetString is likewise
// looked up at run time.
constexpr unsigned kGlRenderer = 0x1F01;  // GL_RENDERER

// Mesa's reading of a boolean variable.
bool truthy(const char* v) {
  if (v == nullptr) return false;
  const std::string t = lowerAscii(v);
  return t == "1" || t == "true" || t == "y" || t == "yes";
}

// The EGL display on the same connection as GDK's, the way WebKit opens its own.
EGLDisplay gdkEglDisplay() {
  auto platformDisplay =
      reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  GdkDisplay* gd = gdk_display_get_default();
  // Without the entry point or a GDK display, or with a display of another kind, the default EGL
  // display is used.
  if (platformDisplay != nullptr && gd != nullptr) {
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(gd)) return platformDisplay(EGL_PLATFORM_X11_KHR, gdk_x11_display_get_xdisplay(gd), nullptr);
#endif
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(gd))
      return platformDisplay(EGL_PLATFORM_WAYLAND_KHR, gdk_wayland_display_get_wl_display(gd), nullptr);
#endif
  }
  return eglGetDisplay(EGL_DEFAULT_DISPLAY);
}

// GL_RENDERER of a small GLES 2 context on that display; none when EGL gives no context.
std::optional<std::string> eglRenderer() {
  EGLDisplay dpy = gdkEglDisplay();
  if (dpy == EGL_NO_DISPLAY || eglInitialize(dpy, nullptr, nullptr) != EGL_TRUE) return std::nullopt;
  std::optional<std::string> out;
  const EGLint want[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_ES2_BIT, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint found = 0;
  if (eglBindAPI(EGL_OPENGL_ES_API) == EGL_TRUE && eglChooseConfig(dpy, want, &config, 1, &found) == EGL_TRUE &&
      found == 1) {
    const EGLint ctxAttrs[] = {EGL_CONTEXT_CLIENT_VERSION, 2, EGL_NONE};
    // A 1x1 off-screen surface is enough: nothing is drawn, the context only has to be current for
    // glGetString to answer.
    const EGLint surfAttrs[] = {EGL_WIDTH, 1, EGL_HEIGHT, 1, EGL_NONE};
    EGLContext ctx = eglCreateContext(dpy, config, EGL_NO_CONTEXT, ctxAttrs);
    EGLSurface surf = eglCreatePbufferSurface(dpy, config, surfAttrs);
    using GetString = const unsigned char* (*)(unsigned);
    auto getString = reinterpret_cast<GetString>(eglGetProcAddress("glGetString"));
    if (ctx != EGL_NO_CONTEXT && surf != EGL_NO_SURFACE && getString != nullptr &&
        eglMakeCurrent(dpy, surf, surf, ctx) == EGL_TRUE) {
      // The text belongs to GL, so it is copied while the context still exists.
      if (const unsigned char* r = getString(kGlRenderer)) out = reinterpret_cast<const char*>(r);
      // EGL puts off destroying a context or surface that is still current, so both are let go
      // before the destroy calls.
      eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    }
    if (surf != EGL_NO_SURFACE) eglDestroySurface(dpy, surf);
    if (ctx != EGL_NO_CONTEXT) eglDestroyContext(dpy, ctx);
  }
  eglTerminate(dpy);
  eglReleaseThread();
  return out;
}

}  // namespace

bool isSoftwareRenderer(std::string_view renderer) {
  const std::string r = lowerAscii(renderer);
  // Looked for anywhere in the name, since drivers add details: "llvmpipe (LLVM ...)" still
  // matches "llvmpipe".
  for (const char* name : {"llvmpipe", "softpipe", "software rasterizer", "swrast", "swiftshader"}) {
    if (r.find(name) != std::string::npos) return true;
  }
  return false;
}

GlFindings findGl() {
  if (const char* forced = std::getenv("QUIMBREL_TEST_GL")) {
    const std::string f = forced;
    // Another value of the variable is ignored and the decision goes on below.
    if (f == "software" || f == "hardware") return {"", "QUIMBREL_TEST_GL", f == "software"};
  }
  if (truthy(std::getenv("LIBGL_ALWAYS_SOFTWARE"))) return {"", "LIBGL_ALWAYS_SOFTWARE", true};
  auto renderer = eglRenderer();
  if (!renderer || renderer->empty()) return {"", "no GL", true};
  return {*renderer, "EGL", isSoftwareRenderer(*renderer)};
}

}  // namespace q
