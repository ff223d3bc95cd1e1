// The local media server: the projects folder and single local files over loopback HTTP, so the
// web view can play and seek films. Started once per process.
//
// Every URL carries the process's random token as its first path element, and a request must
// name 127.0.0.1 and the server's port as its Host; only regular files are served, streamed from
// disk with Range support.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace q {

struct MediaServerOptions {
  std::string host = "127.0.0.1";
  int preferredPort = 26482;  // taken: any free port
  // Root of the projects route; empty: <program folder>/projects, looked up per request.
  std::filesystem::path projectsRoot;
  std::size_t threads = 32;  // connections served at once; a playing video holds one
  std::chrono::seconds readTimeout{15};
  std::chrono::seconds writeTimeout{60};
  std::chrono::seconds keepAliveTimeout{5};
  std::size_t maxRanges = 8;  // more ranges in one request: the whole file is sent
};

class MediaServer {
 public:
  explicit MediaServer(MediaServerOptions opts = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Listens on the preferred port, else on any free one, and serves on a thread of its own.
  // The bound port, or 0 when neither listen worked.
  int start();
  void stop();
  int port() const;
  const std::string& token() const;

  // URL of a local file by its absolute path ("/" separators).
  std::string externalFileURL(const std::string& path) const;
  // URL of a file below the projects folder; relPath uses "/" and is not escaped.
  std::string projectFileURL(const std::string& relPath) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Options of the process's server; only before its first start (tests).
void setMediaServerOptions(const MediaServerOptions& opts);

void startChunkFileServer();
// 0 when no server runs.
int mediaServerPort();
// The process's URL token (empty before the server started).
std::string mediaServerToken();
// URL of a file below the projects folder ("<code>/audio/<name>"); starts the server; "" when
// no server runs.
std::string projectMediaURL(const std::string& relPath);

std::string GetOriginalVideoURL(const std::string& path);
std::string GetChunkVideoURL(const std::string& code, int index);

}  // namespace q
