// The GL decision without a GL context: renderer names, and the environment that decides first.
#include <gtest/gtest.h>

#include <cstdlib>
#include <utility>

#include "platform/gl_renderer.h"

using namespace q;

TEST(GlRenderer, SoftwareRasterisersByName) {
  const struct {
    const char* renderer;
    bool software;
  } cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"Google SwiftShader", true},
      {"LLVMPIPE", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce GTX 1060 6GB/PCIe/SSE2", false},
      {"virgl", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isSoftwareRenderer(c.renderer), c.software) << c.renderer;
}

// Each case runs without a display: only the environment can decide, never a guess.
TEST(GlRenderer, TheEnvironmentDecidesBeforeAnyContext) {
  const struct {
    const char* testGl;
    const char* mesaSoftware;
    const char* source;
    bool software;
  } cases[] = {
      {"hardware", nullptr, "QUIMBREL_TEST_GL", false},
      {"software", nullptr, "QUIMBREL_TEST_GL", true},
      // the test switch wins over Mesa's
      {"hardware", "1", "QUIMBREL_TEST_GL", false},
      {nullptr, "1", "LIBGL_ALWAYS_SOFTWARE", true},
      {nullptr, "true", "LIBGL_ALWAYS_SOFTWARE", true},
      // another value of the switch is no switch
      {"gpu", "yes", "LIBGL_ALWAYS_SOFTWARE", true},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : {std::pair{"QUIMBREL_TEST_GL", c.testGl}, std::pair{"LIBGL_ALWAYS_SOFTWARE", c.mesaSoftware}}) {
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    const GlFindings f = findGl();
    EXPECT_EQ(f.source, c.source) << (c.testGl ? c.testGl : "-") << " / " << (c.mesaSoftware ? c.mesaSoftware : "-");
    EXPECT_EQ(f.software, c.software) << f.source;
    EXPECT_EQ(f.renderer, "");
  }
  ::unsetenv("QUIMBREL_TEST_GL");
  ::unsetenv("LIBGL_ALWAYS_SOFTWARE");
}
