// The local media server: the projects folder and single local files over loopback HTTP, so the
// web view can play and seek films. Started once per process.
#pragma once

#include <string>

namespace q {

void startChunkFileServer();
// 0 when no server runs.
int mediaServerPort();
std::string GetOriginalVideoURL(const std::string& path);
std::string GetChunkVideoURL(const std::string& code, int index);

}  // namespace q
