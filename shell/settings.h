// "settings.json" in the settings folder: the page's state and the native-owned theme. It is
// reached through the settings folder held open (which may itself be a link), never through a
// link at its name; a FIFO, device, socket or folder there, or a file over kSettingsMaxBytes, is
// refused at once, naming it.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"
#include "core/file_recovery.h"
#include "core/json.h"

namespace q {

// The bound of the settings file, read and written: the page's state and the theme.
inline constexpr std::size_t kSettingsMaxBytes = kStoreMaxBytes;

// The stored text; "{}" when there is none. A file that does not hold a JSON object is set aside
// and a new store begins; a file that cannot be read is an error (and every write then refuses).
Result<std::string> LoadSettings();
Status SaveSettings(const std::string& text);
// The stored object (empty when there is none), or why it could not be read.
Result<json> settingsMap();
Result<std::string> GetTheme();
Status SetTheme(const std::string& theme);
Status ClearPageState();

}  // namespace q
