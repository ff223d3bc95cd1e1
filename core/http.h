// Outbound HTTP on libcurl: one total time limit per exchange, cancel through a Context, JSON and
// multipart bodies, bodies streamed to a callback or a file, streamed uploads, and server-sent
// events. Certificates are always verified. Authorization and the tenant header never follow a
// redirect to another origin.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace q {

// The cap of a body kept in memory when the request names none: no answer of a peer may take
// the program's memory with it.
inline constexpr std::size_t kHttpMemoryBodyBytes = 16u << 20;
// The cap of a short answer: a token, an upload's reply, an error page, a JSON acknowledgement.
inline constexpr std::size_t kHttpSmallAnswerBytes = 4u << 20;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct MultipartPart {
  std::string name;
  std::string data;                 // the content (in memory)
  std::optional<std::string> fileName;
  std::optional<std::string> contentType;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::optional<std::string> body;
  std::vector<MultipartPart> multipart;          // non-empty: multipart/form-data body
  std::optional<std::filesystem::path> uploadFile;  // streamed body (PUT), Content-Length from size
  // With uploadFile: no length is declared, so HTTP/1.1 carries the body chunked.
  bool uploadChunked = false;
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange
  ContextPtr ctx;
  int maxRedirects = 10;
  // More ends the exchange with an error. 0: a body kept in memory is capped at
  // kHttpMemoryBodyBytes, one handed to onBody is not (the reader caps what it keeps).
  std::size_t maxBodyBytes = 0;
  long receiveBufferBytes = 0;   // 0: libcurl's own; large downloads want fewer, larger pieces
  // When set, every address asked for (the first and each redirect's) must pass, else the
  // exchange ends with "refused address: <url>" before connecting.
  std::function<bool(const std::string& url)> allowUrl;
  // When set, the body goes here instead of into the response; return false to stop.
  std::function<bool(std::string_view)> onBody;
  // Called once the status line and headers are in, before the body.
  std::function<void(int status, const HttpHeaders&)> onHeaders;
  // Download progress (bytes so far, expected total or -1).
  std::function<void(std::int64_t, std::int64_t)> onDownloadProgress;
  std::function<void(std::int64_t, std::int64_t)> onUploadProgress;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the last response
  std::string body;     // empty when onBody took it
  std::string finalUrl;
  std::string header(std::string_view name) const;  // case-insensitive, first match
};

// Header names that are dropped when a redirect leaves the request's origin.
bool isCredentialHeader(std::string_view name);

Result<HttpResponse> httpSend(const HttpRequest& req);

// Streams the body into `path` (created with `mode`); the status is checked by the caller.
Result<HttpResponse> httpDownloadToFile(HttpRequest req, const std::filesystem::path& path,
                                        unsigned mode = 0666);

// Percent-escaping of a URL path segment and of a query value.
std::string escapePathSegment(std::string_view s);
std::string escapeQueryValue(std::string_view s);

// Server-sent events: feed bytes as they arrive; each complete event is handed over.
struct SseEvent {
  std::string event;  // "message" when the stream names none
  std::string data;   // data lines joined by "\n"
  std::string id;
};

class SseParser {
 public:
  explicit SseParser(std::function<void(const SseEvent&)> onEvent) : onEvent_(std::move(onEvent)) {}
  void feed(std::string_view bytes);
  // Ends the stream: an event still being collected is dispatched only when it had data.
  void finish();

 private:
  void line(std::string_view l);
  std::function<void(const SseEvent&)> onEvent_;
  std::string buf_;
  SseEvent cur_;
  bool hasData_ = false;
  bool sawCR_ = false;
  bool first_ = true;
};

}  // namespace q
