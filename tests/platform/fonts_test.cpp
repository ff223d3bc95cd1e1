/*
 * Checks font lookup against the fonts installed on the machine, so a run needs Noto Sans CJK SC
 * to be present.
 */
#include "platform/fonts.h"

#include <gtest/gtest.h>

#include <filesystem>

using quimbrel::platform::matchFontFamily;
using quimbrel::platform::pickFontFamily;

TEST(Fonts, InstalledFamilyMatchesExactlyAndIgnoresCase) {
  auto m = matchFontFamily("noto sans cjk sc");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->family, "Noto Sans CJK SC");
  EXPECT_TRUE(std::filesystem::is_regular_file(m->file)) << m->file;
}

TEST(Fonts, SubstitutedOrEmptyFamilyIsNoMatch) {
  EXPECT_FALSE(matchFontFamily("Quimbrel No Such Family").has_value());
  EXPECT_FALSE(matchFontFamily("").has_value());
}

TEST(Fonts, PickTakesFirstInstalledElseLast) {
  EXPECT_EQ(pickFontFamily({"Quimbrel No Such Family", "Noto Sans CJK SC"}), "Noto Sans CJK SC");
  // With neither name installed the last one still comes back, so the caller gets a name even
  // without a match.
  EXPECT_EQ(pickFontFamily({"Quimbrel Missing A", "Quimbrel Missing B"}), "Quimbrel Missing B");
}
