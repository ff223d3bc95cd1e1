// Placeholders until the media server and the settings file are built; they keep the start-up
// and shut-down hooks linkable.
#include "shell/media_server.h"
#include "shell/settings.h"

namespace q {

void startChunkFileServer() {}
int mediaServerPort() { return 0; }
std::string GetOriginalVideoURL(const std::string&) { return ""; }
std::string GetChunkVideoURL(const std::string&, int) { return ""; }
std::string LoadSettings() { return "{}"; }
Status SaveSettings(const std::string&) { return Status::OK(); }
json settingsMap() { return json::object(); }
std::string GetTheme() { return "dark"; }
Status SetTheme(const std::string&) { return Status::OK(); }
Status ClearPageState() { return Status::OK(); }

}  // namespace q
