// The local media server: the projects folder and single local files over loopback HTTP, so the
// web view can play and seek films. Started once per process.
//
// Every URL carries the process's random token as its first path element, and a request must
// name 127.0.0.1 and the server's port as its one Host; only regular files are served, streamed
// from disk with Range support.
//
// What is served is opened in one step from the allowed place, never checked by path and then
// opened: a file below the projects folder from the folder's descriptor with no link anywhere on
// the way (links inside a project folder are not served); a local file only when this process
// handed its path out as a media URL, never when it is one of the settings folder's files by any
// name, a second name (hard link) outside included (the opened file compared, settings_files.h;
// the poster cache "inspiration-covers" excepted, whose files the program writes itself), and
// never when the file's own name is a link. Requests are read by the small server of media_http.h:
// slow request heads and slow readers hold no worker, and both are closed at their deadline.
//
// Every answer says `X-Content-Type-Options: nosniff` and `Content-Security-Policy: sandbox`,
// and none has a type a browser would open as a document of its own (HTML, XHTML, SVG, XML,
// PDF): such files go as text/plain or application/octet-stream (inertContentType, mime.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace q {

struct MediaServerOptions {
  std::string host = "127.0.0.1";
  int preferredPort = 26482;  // taken: any free port
  // Root of the projects route; empty: <program folder>/projects, looked up per request.
  std::filesystem::path projectsRoot;
  // Requests answered at once. A playing video holds none while its socket is full: answers are
  // sent as their readers take them.
  std::size_t threads = 32;
  // The whole request head (request line and headers) must arrive within this time of the
  // connection's start, or of its first byte on a kept-alive connection; else it is closed.
  std::chrono::milliseconds headerTimeout{10000};
  // The least rate of an answer: its reader takes at least minSendBytes in every sendWindow, or
  // the connection ends (a paused video, a reader that trickles).
  std::chrono::milliseconds sendWindow{60000};
  std::int64_t minSendBytes = 64 * 1024;
  // A kept-alive connection that sends nothing for this long is closed.
  std::chrono::milliseconds keepAliveTimeout{5000};
  std::size_t maxRanges = 8;  // more ranges in one request: the whole file is sent
  // Connections held at once (reading heads, waiting, answered); more: a closing one, else the
  // one waiting longest for its head, else the answer whose reader took nothing for longest, is
  // closed to make room.
  std::size_t maxConnections = 512;
  // The external-file route serves the latest this many paths handed out (or served); older
  // ones are forgotten first.
  std::size_t maxHandedOut = 4096;
  // false: files below the projects folder are opened one folder at a time with O_NOFOLLOW, as
  // on kernels without openat2 (before 5.6); tests use it to cover that way.
  bool useOpenat2 = true;
};

class MediaServer {
 public:
  explicit MediaServer(MediaServerOptions opts = {});
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // Listens on the preferred port, else on any free one, and serves on threads of its own.
  // The bound port, or 0 when neither listen worked.
  int start();
  void stop();
  int port() const;
  const std::string& token() const;

  // URL of a local file by its absolute path ("/" separators). The path is recorded: the
  // external-file route serves only paths handed out here (the latest maxHandedOut of them).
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

// The external-file URL of a local path. A path that is itself a link is handed out as the file
// the link leads to (the server never follows a link as the file's own name).
std::string GetOriginalVideoURL(const std::string& path);
std::string GetChunkVideoURL(const std::string& code, int index);

}  // namespace q
