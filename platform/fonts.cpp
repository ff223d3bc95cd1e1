#include "platform/fonts.h"

#include <fontconfig/fontconfig.h>
#include <strings.h>

#include <mutex>

namespace quimbrel::platform {

namespace {

std::mutex fcMutex;  // FcConfig is not documented as thread-safe for concurrent matching

// Our own configuration, loaded on first use and freed at exit with fontconfig's caches, so
// the process ends without fontconfig's allocations outstanding.
struct FontConfigHolder {
  FcConfig* config = nullptr;
  ~FontConfigHolder() {
    std::lock_guard lock(fcMutex);
    if (config) {
      FcConfigDestroy(config);
      FcFini();
    }
  }
};

FcConfig* loadedConfig() {
  static FontConfigHolder holder;
  if (!holder.config) holder.config = FcInitLoadConfigAndFonts();
  return holder.config;
}

}  // namespace

std::optional<FontMatch> matchFontFamily(std::string_view family) {
  std::string name(family);
  if (name.empty()) return std::nullopt;
  std::lock_guard lock(fcMutex);
  FcConfig* config = loadedConfig();
  if (!config) return std::nullopt;
  FcPattern* pattern = FcPatternCreate();
  if (!pattern) return std::nullopt;
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(config, pattern, &result);
  FcPatternDestroy(pattern);
  if (!match) return std::nullopt;

  std::optional<FontMatch> found;
  // A font may list several family names (localised ones too): any exact one counts.
  FcChar8* value = nullptr;
  for (int i = 0; FcPatternGetString(match, FC_FAMILY, i, &value) == FcResultMatch; ++i) {
    if (strcasecmp(reinterpret_cast<const char*>(value), name.c_str()) == 0) {
      FontMatch m;
      m.family = reinterpret_cast<const char*>(value);
      FcChar8* file = nullptr;
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch)
        m.file = reinterpret_cast<const char*>(file);
      int index = 0;
      if (FcPatternGetInteger(match, FC_INDEX, 0, &index) == FcResultMatch) m.index = index;
      found = std::move(m);
      break;
    }
  }
  FcPatternDestroy(match);
  return found;
}

std::string pickFontFamily(std::initializer_list<std::string_view> families) {
  std::string last;
  for (std::string_view f : families) {
    if (auto m = matchFontFamily(f)) return m->family;
    last = std::string(f);
  }
  return last;
}

}  // namespace quimbrel::platform
