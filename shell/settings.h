// "settings.json" in the settings folder: the page's state and the native-owned theme.
#pragma once

#include <string>

#include "core/error.h"
#include "core/json.h"

namespace q {

std::string LoadSettings();
Status SaveSettings(const std::string& text);
json settingsMap();
std::string GetTheme();
Status SetTheme(const std::string& theme);
Status ClearPageState();

}  // namespace q
