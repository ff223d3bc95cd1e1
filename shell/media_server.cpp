#include "shell/media_server.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "core/random.h"
#include "core/files.h"
#include "core/http.h"
#include "core/http_range.h"
#include "shell/config.h"
#include "shell/mime.h"
#include "shell/projects.h"

namespace q {

namespace {

constexpr std::size_t kChunk = 256 * 1024;


void plainError(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// The body of a response: literal pieces and windows of the open file, in order.
struct Piece {
  std::string bytes;       // literal, when len == 0 and fileLen == 0
  std::int64_t fileOff = 0;
  std::int64_t fileLen = 0;  // > 0: a window of the file
  std::size_t size() const { return fileLen > 0 ? static_cast<std::size_t>(fileLen) : bytes.size(); }
};

struct Body {
  int fd = -1;
  std::vector<Piece> pieces;
  std::vector<char> buf;
  ~Body() {
    if (fd >= 0) ::close(fd);
  }
  std::size_t total() const {
    std::size_t n = 0;
    for (const auto& p : pieces) n += p.size();
    return n;
  }
  // Writes the next part of the body from `offset`; false ends the connection.
  bool provide(std::size_t offset, httplib::DataSink& sink) {
    std::size_t at = 0;
    for (const auto& p : pieces) {
      const std::size_t n = p.size();
      if (offset >= at + n) {
        at += n;
        continue;
      }
      const std::size_t within = offset - at;
      if (p.fileLen == 0) return sink.write(p.bytes.data() + within, n - within);
      if (buf.empty()) buf.resize(kChunk);
      const std::size_t want = std::min(kChunk, n - within);
      ssize_t got;
      do {
        got = ::pread(fd, buf.data(), want, static_cast<off_t>(p.fileOff + static_cast<std::int64_t>(within)));
      } while (got < 0 && errno == EINTR);
      if (got <= 0) return false;  // shrunk or unreadable while being served
      return sink.write(buf.data(), static_cast<std::size_t>(got));
    }
    return false;
  }
};

bool hasDotDotElement(std::string_view p) {
  std::size_t i = 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (p.substr(i, j - i) == "..") return true;
    i = j + 1;
  }
  return false;
}

// The library listens with a backlog of 5: a few video elements connecting at once overflow it and
// wait a second for the SYN to be sent again. Listening a second time raises the backlog.
class Server : public httplib::Server {
 public:
  int listeningSocket() const { return svr_sock_; }
};

}  // namespace

struct MediaServer::Impl {
  MediaServerOptions opts;
  std::string token = randomHex(16);
  Server svr;
  std::thread thread;
  std::atomic<int> port{0};

  std::filesystem::path projectsRoot() const {
    return opts.projectsRoot.empty() ? projectsDir() : opts.projectsRoot;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    // Ranges are answered below; the library must not apply the header a second time to our
    // answer. The request object is the library's own mutable one.
    const std::string rangeHeader = req.get_header_value("Range");
    const_cast<httplib::Request&>(req).ranges.clear();

    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      res.set_header("Connection", "close");
      return plainError(res, 405, "405 method not allowed");
    }
    if (req.get_header_value("Host") != opts.host + ":" + std::to_string(port.load())) {
      return plainError(res, 403, "403 forbidden");
    }
    const std::string& path = req.path;  // decoded once by the library
    const std::string prefix = "/" + token + "/";
    if (path.size() < prefix.size() || !constantTimeEquals(std::string_view(path).substr(0, prefix.size()), prefix)) {
      return plainError(res, 403, "403 forbidden");
    }
    if (path.find('\0') != std::string::npos) return plainError(res, 400, "400 bad request");
    const std::string rest = path.substr(prefix.size() - 1);  // keeps the leading "/"

    static const std::string kExternal = "/_external/";
    std::filesystem::path file;
    if (rest.rfind(kExternal, 0) == 0) {
      const std::string local = rest.substr(kExternal.size());
      if (hasDotDotElement(local)) return plainError(res, 400, "400 invalid URL path");
      if (local.empty() || local[0] != '/') return plainError(res, 404, "404 page not found");
      file = local;
    } else {
      // Cleaned below the root: ".." cannot climb above it, and links may not lead out of it.
      std::filesystem::path rel;
      std::size_t i = 1;
      std::vector<std::string> parts;
      while (i <= rest.size()) {
        std::size_t j = rest.find('/', i);
        if (j == std::string::npos) j = rest.size();
        std::string el = rest.substr(i, j - i);
        if (el == "..") {
          if (!parts.empty()) parts.pop_back();
        } else if (!el.empty() && el != ".") {
          parts.push_back(std::move(el));
        }
        i = j + 1;
      }
      if (parts.empty()) return plainError(res, 404, "404 page not found");
      const auto root = projectsRoot();
      file = root;
      for (const auto& p : parts) file /= p;
      if (!isInsideDir(file, root)) return plainError(res, 404, "404 page not found");
    }
    serveFile(req, res, file, rangeHeader);
  }

  void serveFile(const httplib::Request& req, httplib::Response& res, const std::filesystem::path& file,
                 const std::string& rangeHeader) {
    // O_NONBLOCK: opening a FIFO must not hang a worker; regular files ignore it.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM) return plainError(res, 403, "403 Forbidden");
      return plainError(res, 404, "404 page not found");
    }
    auto body = std::make_shared<Body>();
    body->fd = fd;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return plainError(res, 404, "404 page not found");
    const std::int64_t size = st.st_size;
    const std::time_t mtime = st.st_mtim.tv_sec;

    if (mtime > 0) res.set_header("Last-Modified", formatHttpDate(mtime));
    if (mtime > 0 && !req.has_header("If-None-Match") && req.has_header("If-Modified-Since")) {
      auto ims = parseHttpDate(req.get_header_value("If-Modified-Since"));
      if (ims && mtime <= *ims) {
        res.status = 304;
        return;
      }
    }

    std::string type = mimeTypeByExtension(file.filename().string());
    if (type.empty()) {
      char head[512];
      ssize_t n = ::pread(fd, head, sizeof head, 0);
      type = detectContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    res.set_header("Accept-Ranges", "bytes");

    std::string range = rangeHeader;
    if (!range.empty() && req.has_header("If-Range")) {
      // Only a date validator can match: we send no entity tags.
      auto d = parseHttpDate(req.get_header_value("If-Range"));
      if (!d || *d != mtime) range.clear();
    }
    RangeParseResult rr = parseByteRanges(range, size);
    if (rr.kind == RangeParse::Invalid || rr.kind == RangeParse::NoOverlap) {
      res.set_header("Content-Range", "bytes */" + std::to_string(size));
      return plainError(res, 416, "416 requested range not satisfiable");
    }
    if (rr.kind == RangeParse::Ok) {
      std::int64_t sum = 0;
      for (const auto& r : rr.ranges) sum += r.length;
      // Too many ranges, or ranges that add up to more than the file: answer with the file.
      if (rr.ranges.size() > opts.maxRanges || sum > size) rr.kind = RangeParse::None;
    }

    if (rr.kind != RangeParse::Ok) {
      res.status = 200;
      if (size == 0) return res.set_content("", type);
      body->pieces.push_back(Piece{"", 0, size});
    } else if (rr.ranges.size() == 1) {
      const auto& r = rr.ranges[0];
      res.status = 206;
      res.set_header("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                          std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
      body->pieces.push_back(Piece{"", r.start, r.length});
    } else {
      res.status = 206;
      const std::string boundary = randomHex(16);
      bool first = true;
      for (const auto& r : rr.ranges) {
        std::string head = first ? "" : "\r\n";
        first = false;
        head += "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
                std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) +
                "\r\nContent-Type: " + type + "\r\n\r\n";
        body->pieces.push_back(Piece{std::move(head), 0, 0});
        body->pieces.push_back(Piece{"", r.start, r.length});
      }
      body->pieces.push_back(Piece{"\r\n--" + boundary + "--\r\n", 0, 0});
      type = "multipart/byteranges; boundary=" + boundary;
    }
    res.set_content_provider(body->total(), type,
                             [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               return body->provide(offset, sink);
                             });
  }
};

MediaServer::MediaServer(MediaServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  auto& s = impl_->svr;
  const std::size_t threads = std::max<std::size_t>(impl_->opts.threads, 1);
  s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // Without SO_REUSEPORT a second copy of the program cannot share the port (and split the
  // requests between two processes); it falls back to a free port instead.
  s.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.set_read_timeout(impl_->opts.readTimeout);
  s.set_write_timeout(impl_->opts.writeTimeout);
  s.set_keep_alive_timeout(impl_->opts.keepAliveTimeout.count());
  s.set_payload_max_length(64 * 1024);
  Impl* impl = impl_.get();
  s.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response& res) {
    impl->handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
}

MediaServer::~MediaServer() { stop(); }

int MediaServer::start() {
  if (impl_->port.load() != 0) return impl_->port.load();
  auto& s = impl_->svr;
  int port = 0;
  if (impl_->opts.preferredPort > 0 && s.bind_to_port(impl_->opts.host, impl_->opts.preferredPort)) {
    port = impl_->opts.preferredPort;
  } else {
    port = s.bind_to_any_port(impl_->opts.host);
    if (port <= 0) return 0;
  }
  ::listen(s.listeningSocket(), SOMAXCONN);
  impl_->port = port;
  impl_->thread = std::thread([this] { impl_->svr.listen_after_bind(); });
  return port;
}

void MediaServer::stop() {
  if (impl_ && impl_->thread.joinable()) {
    impl_->svr.stop();
    impl_->thread.join();
  }
}

int MediaServer::port() const { return impl_->port.load(); }
const std::string& MediaServer::token() const { return impl_->token; }

std::string MediaServer::externalFileURL(const std::string& path) const {
  return "http://" + impl_->opts.host + ":" + std::to_string(port()) + "/" + impl_->token + "/_external/" +
         escapePathSegment(path);
}

std::string MediaServer::projectFileURL(const std::string& relPath) const {
  return "http://" + impl_->opts.host + ":" + std::to_string(port()) + "/" + impl_->token + "/" + relPath;
}

namespace {

struct Global {
  std::mutex mu;
  MediaServerOptions opts;
  std::once_flag once;
  MediaServer* server = nullptr;  // never stopped: it serves until the process ends
  std::atomic<int> port{0};
};

Global& global() {
  static auto* g = new Global();
  return *g;
}

}  // namespace

void setMediaServerOptions(const MediaServerOptions& opts) {
  std::lock_guard<std::mutex> lk(global().mu);
  global().opts = opts;
}

void startChunkFileServer() {
  Global& g = global();
  std::call_once(g.once, [&g] {
    MediaServerOptions opts;
    {
      std::lock_guard<std::mutex> lk(g.mu);
      opts = g.opts;
    }
    auto* s = new MediaServer(opts);
    const int port = s->start();
    std::lock_guard<std::mutex> lk(g.mu);
    g.server = s;
    g.port = port;
  });
}

int mediaServerPort() { return global().port.load(); }

std::string mediaServerToken() {
  Global& g = global();
  std::lock_guard<std::mutex> lk(g.mu);
  return g.server != nullptr && g.port.load() != 0 ? g.server->token() : "";
}

std::string projectMediaURL(const std::string& relPath) {
  startChunkFileServer();
  Global& g = global();
  if (g.port.load() == 0) return "";
  std::lock_guard<std::mutex> lk(g.mu);
  return g.server->projectFileURL(relPath);
}

std::string GetOriginalVideoURL(const std::string& path) {
  if (path.empty()) return "";
  std::string p = path;
  std::replace(p.begin(), p.end(), '\\', '/');
  startChunkFileServer();
  Global& g = global();
  if (g.port.load() != 0) {
    std::lock_guard<std::mutex> lk(g.mu);
    return g.server->externalFileURL(p);
  }
  const bool drive = p.size() > 2 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
                     p[2] == '/';
  if (p[0] == '/' || drive) return "file:///" + p;
  return "";
}

std::string GetChunkVideoURL(const std::string& code, int index) {
  startChunkFileServer();
  if (mediaServerPort() == 0 || !isValidProjectCode(code)) return "";
  char name[32];
  std::snprintf(name, sizeof name, "chunk_%03d.mp4", index);
  return projectMediaURL(code + "/chunk/" + name);
}

}  // namespace q
