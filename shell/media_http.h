// A small HTTP/1.1 server for the media server: GET and HEAD answered from open files over
// loopback.
//
// One thread waits for every connection at once: for request heads (each within a deadline) and
// for room in the socket of an answer being sent. Workers only answer complete requests (open the
// file, build the head) and move what a socket takes now (non-blocking writes, sendfile of the
// file's windows); a socket that takes no more goes back to that thread until it has room again.
// So a client that sends its head slowly, or reads its answer slowly or not at all, holds no
// worker. An answer whose reader takes less than a least amount in a window of time is ended.
// Bodies stream windows of an open file, never whole files.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/fd.h"

namespace q::media_http {

using q::Fd;

// A request as read from its head.
struct Request {
  std::string method;
  std::string target;
  int minor = 1;  // HTTP/1.<minor>
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case

  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& h : headers) n += h.first == name ? 1 : 0;
    return n;
  }
  bool has(std::string_view name) const { return count(name) > 0; }
  // The first value of the header; empty when it is missing.
  std::string value(std::string_view name) const {
    for (const auto& h : headers)
      if (h.first == name) return h.second;
    return "";
  }
};

// The end of the request head in `buf` (just past its empty line), or npos; lines end in CRLF
// or a bare LF.
std::size_t requestHeadEnd(std::string_view buf);
// Reads a request head into `req`: 0, or the status of the refusal (400, 431, 505).
int parseRequestHead(std::string_view head, Request& req);

// The path of a request target, without query or fragment, percent-decoded once ("+" stays).
std::string decodedPath(std::string_view target);

// A part of an answer's body: literal bytes, or a window of the open file.
struct Span {
  std::string bytes;  // literal, when fileLen == 0
  std::int64_t fileOff = 0;
  std::int64_t fileLen = 0;  // > 0: a window of the file
  std::int64_t size() const { return fileLen > 0 ? fileLen : static_cast<std::int64_t>(bytes.size()); }
};

struct Response {
  int status = 200;
  std::string contentType;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string text;           // the body, when there are no spans
  Fd file;                    // the file the spans' windows are read from
  std::vector<Span> spans;    // the body in order, when not empty
  bool close = false;         // the connection ends after this answer

  void header(std::string name, std::string value) { headers.emplace_back(std::move(name), std::move(value)); }
  std::int64_t length() const {
    if (spans.empty()) return static_cast<std::int64_t>(text.size());
    std::int64_t n = 0;
    for (const auto& s : spans) n += s.size();
    return n;
  }
};

// A plain-text error answer ("<status> <text>\n"); the headers set so far stay.
void plainError(Response& res, int status, const char* text);

struct ServerOptions {
  std::string host = "127.0.0.1";
  int preferredPort = 0;  // 0 or taken: any free port
  std::size_t threads = 32;
  std::chrono::milliseconds headerTimeout{10000};
  // The least rate of an answer being sent: its reader takes at least minSendBytes (or the rest)
  // in every sendWindow, or the connection is closed (a stalled or trickling reader).
  std::chrono::milliseconds sendWindow{60000};
  std::int64_t minSendBytes = 64 * 1024;
  std::chrono::milliseconds keepAliveTimeout{5000};
  std::size_t maxConnections = 512;
  // Sent with every answer, the server's own refusals included.
  std::vector<std::pair<std::string, std::string>> headers;
};

class Server {
 public:
  // Answers one request, on a worker thread.
  using Handler = std::function<void(const Request&, Response&)>;
  Server(ServerOptions opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on the preferred port, else on any free one, and serves on threads of its own.
  // The bound port, or 0 when neither listen worked.
  int start();
  // Ends the threads and closes every connection.
  void stop();
  int port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace q::media_http
