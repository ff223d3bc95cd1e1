// Font families through fontconfig. Drawn captions name a family (ffmpeg's drawtext "font="),
// never a font file path: a path needs quoting at two levels, and face 0 of a CJK collection
// is not always the wanted one.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace quimbrel::platform {

struct FontMatch {
  std::string family;  // as fontconfig names it
  std::string file;
  int index = 0;       // face within a collection
};

// The installed font of exactly this family (case-insensitive), or nothing when fontconfig
// would substitute another family for it.
std::optional<FontMatch> matchFontFamily(std::string_view family);

// The first of `families` that is installed, else the last one (drawtext then lets fontconfig
// pick its substitute rather than failing the run).
std::string pickFontFamily(std::initializer_list<std::string_view> families);

}  // namespace quimbrel::platform
