#include "shell/media_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "core/beneath.h"
#include "core/http.h"
#include "core/http_range.h"
#include "core/random.h"
#include "shell/media_http.h"
#include "shell/mime.h"
#include "shell/paths.h"
#include "shell/projects.h"
#include "shell/settings_files.h"


namespace q {

namespace {

using media_http::decodedPath;
using media_http::Fd;
using media_http::plainError;
using media_http::Request;
using media_http::Response;
using media_http::Span;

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

// ---- opening what is served ----------------------------------------------------------------

struct Opened {
  Fd fd;
  int err = 0;
};

// The file `parts` below the folder open at `rootfd`, opened with no link on the way.
Opened openBeneath(int rootfd, const std::vector<std::string>& parts, bool useOpenat2) {
  Opened r;
  const int fd = openFileBeneath(rootfd, parts, O_RDONLY | O_NOCTTY | O_NONBLOCK, !useOpenat2);
  if (fd < 0) r.err = errno;
  r.fd = Fd(fd);
  return r;
}

int openErrorStatus(int err) { return err == EACCES || err == EPERM ? 403 : 404; }

// The paths handed out as external-file URLs: the latest `cap` of them, a path handed out again
// or served counting as new.
class HandedOut {
 public:
  explicit HandedOut(std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {}

  void add(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    if (refresh(path)) return;
    order_.push_back(path);
    index_.emplace(path, std::prev(order_.end()));
    while (order_.size() > cap_) {
      index_.erase(order_.front());
      order_.pop_front();
    }
  }

  // Whether `path` is among them (it then counts as new).
  bool has(const std::string& path) {
    std::lock_guard<std::mutex> lk(mu_);
    return refresh(path);
  }

 private:
  bool refresh(const std::string& path) {
    const auto it = index_.find(path);
    if (it == index_.end()) return false;
    order_.splice(order_.end(), order_, it->second);
    return true;
  }

  std::mutex mu_;
  std::size_t cap_;
  std::list<std::string> order_;  // oldest first
  std::unordered_map<std::string, std::list<std::string>::iterator> index_;
};

}  // namespace

struct MediaServer::Impl {
  MediaServerOptions opts;
  std::string token = randomHex(16);
  std::unique_ptr<media_http::Server> http;

  std::unique_ptr<HandedOut> handedOut;

  std::filesystem::path projectsRoot() const {
    return opts.projectsRoot.empty() ? projectsDir() : opts.projectsRoot;
  }

  void handle(const Request& req, Response& res) {
    if (req.count("host") > 1) return plainError(res, 400, "400 bad request");
    if (req.method != "GET" && req.method != "HEAD") {
      plainError(res, 405, "405 method not allowed");
      res.header("Allow", "GET, HEAD");
      res.close = true;
      return;
    }
    if (req.value("host") != opts.host + ":" + std::to_string(http->port())) {
      return plainError(res, 403, "403 forbidden");
    }
    if (req.target[0] != '/') return plainError(res, 400, "400 bad request");
    const std::string path = decodedPath(req.target);  // decoded once
    const std::string prefix = "/" + token + "/";
    if (path.size() < prefix.size() || !constantTimeEquals(std::string_view(path).substr(0, prefix.size()), prefix)) {
      return plainError(res, 403, "403 forbidden");
    }
    if (path.find('\0') != std::string::npos) return plainError(res, 400, "400 bad request");
    const std::string rest = path.substr(prefix.size() - 1);  // keeps the leading "/"

    static const std::string kExternal = "/_external/";
    if (rest.rfind(kExternal, 0) == 0) {
      const std::string local = rest.substr(kExternal.size());
      if (hasDotDotElement(local)) return plainError(res, 400, "400 invalid URL path");
      if (local.empty() || local[0] != '/') return plainError(res, 404, "404 page not found");
      if (!handedOut->has(local)) return plainError(res, 404, "404 page not found");
      return serveExternal(req, res, local);
    }

    // Cleaned below the root: ".." cannot climb above it.
    std::vector<std::string> parts;
    for (std::size_t i = 1; i <= rest.size();) {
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
    Fd root(::open(projectsRoot().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root) return plainError(res, 404, "404 page not found");
    Opened f = openBeneath(root.get(), parts, opts.useOpenat2);
    if (!f.fd) {
      // A link anywhere on the way (ELOOP, or ENOTDIR for a linked folder), a climb out (EXDEV)
      // or a missing file: not found.
      return plainError(res, openErrorStatus(f.err), openErrorStatus(f.err) == 403 ? "403 forbidden" : "404 page not found");
    }
    serveOpen(req, res, std::move(f.fd), parts.back());
  }

  // A path this process handed out: its folder is opened following links (films live where the
  // user keeps them), the file itself never through a link, and never one of the settings
  // folder's files, by whatever name it was handed out (compared on the opened descriptor).
  void serveExternal(const Request& req, Response& res, const std::string& local) {
    const std::size_t slash = local.rfind('/');
    const std::string dir = slash == 0 ? "/" : local.substr(0, slash);
    const std::string name = local.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return plainError(res, 404, "404 page not found");
    Fd dirfd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) {
      const int e = errno;
      return plainError(res, openErrorStatus(e), openErrorStatus(e) == 403 ? "403 forbidden" : "404 page not found");
    }
    int fd;
    do {
      fd = ::openat(dirfd.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int e = errno;
      return plainError(res, openErrorStatus(e), openErrorStatus(e) == 403 ? "403 forbidden" : "404 page not found");
    }
    Fd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return plainError(res, 404, "404 page not found");
    // What cannot be told counts as the settings folder's.
    auto inside = isSettingsFolderFile(st, PosterCache::Served);
    if (!inside.ok() || *inside) return plainError(res, 403, "403 forbidden");
    serveOpen(req, res, std::move(file), name);
  }

  // Answers with the file open at `fd` (O_NONBLOCK: opening a FIFO did not hang), which must be
  // a regular file; `name` gives its type by extension.
  void serveOpen(const Request& req, Response& res, Fd fd, const std::string& name) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return plainError(res, 404, "404 page not found");
    const std::int64_t size = st.st_size;
    const std::time_t mtime = st.st_mtim.tv_sec;

    if (mtime > 0) res.header("Last-Modified", formatHttpDate(mtime));
    if (mtime > 0 && !req.has("if-none-match") && req.has("if-modified-since")) {
      auto ims = parseHttpDate(req.value("if-modified-since"));
      if (ims && mtime <= *ims) {
        res.status = 304;
        return;
      }
    }

    std::string type = mimeTypeByExtension(name);
    if (type.empty()) {
      char head[512];
      ssize_t n = ::pread(fd.get(), head, sizeof head, 0);
      type = detectContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0));
    }
    type = inertContentType(type);  // nothing opens as a document on this origin
    res.header("Accept-Ranges", "bytes");

    std::string range = req.value("range");
    if (!range.empty() && req.has("if-range")) {
      // Only a date validator can match: we send no entity tags.
      auto d = parseHttpDate(req.value("if-range"));
      if (!d || *d != mtime) range.clear();
    }
    RangeParseResult rr = parseByteRanges(range, size);
    if (rr.kind == RangeParse::Invalid || rr.kind == RangeParse::NoOverlap) {
      res.header("Content-Range", "bytes */" + std::to_string(size));
      return plainError(res, 416, "416 requested range not satisfiable");
    }
    if (rr.kind == RangeParse::Ok) {
      std::int64_t sum = 0;
      for (const auto& r : rr.ranges) sum += r.length;
      // Too many ranges, or ranges that add up to more than the file: answer with the file.
      if (rr.ranges.size() > opts.maxRanges || sum > size) rr.kind = RangeParse::None;
    }

    res.contentType = type;
    if (rr.kind != RangeParse::Ok) {
      res.status = 200;
      if (size > 0) res.spans.push_back(Span{"", 0, size});
    } else if (rr.ranges.size() == 1) {
      const auto& r = rr.ranges[0];
      res.status = 206;
      res.header("Content-Range", "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) +
                                      "/" + std::to_string(size));
      res.spans.push_back(Span{"", r.start, r.length});
    } else {
      res.status = 206;
      const std::string boundary = randomHex(16);
      bool firstRange = true;
      for (const auto& r : rr.ranges) {
        std::string head = firstRange ? "" : "\r\n";
        firstRange = false;
        head += "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(r.start) + "-" +
                std::to_string(r.start + r.length - 1) + "/" + std::to_string(size) + "\r\nContent-Type: " + type +
                "\r\n\r\n";
        res.spans.push_back(Span{std::move(head), 0, 0});
        res.spans.push_back(Span{"", r.start, r.length});
      }
      res.spans.push_back(Span{"\r\n--" + boundary + "--\r\n", 0, 0});
      res.contentType = "multipart/byteranges; boundary=" + boundary;
    }
    res.file = std::move(fd);
  }
};

MediaServer::MediaServer(MediaServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  const MediaServerOptions& o = impl_->opts;
  media_http::ServerOptions h;
  h.host = o.host;
  h.preferredPort = o.preferredPort;
  h.threads = o.threads;
  h.headerTimeout = o.headerTimeout;
  h.sendWindow = o.sendWindow;
  h.minSendBytes = o.minSendBytes;
  h.keepAliveTimeout = o.keepAliveTimeout;
  h.maxConnections = o.maxConnections;
  // A file opened from a media address is never sniffed into a document, and whatever it is
  // runs in an origin of its own with no script.
  h.headers = {{"X-Content-Type-Options", "nosniff"}, {"Content-Security-Policy", "sandbox"}};
  impl_->handedOut = std::make_unique<HandedOut>(o.maxHandedOut);
  Impl* impl = impl_.get();
  impl_->http = std::make_unique<media_http::Server>(
      std::move(h), [impl](const Request& req, Response& res) { impl->handle(req, res); });
}

MediaServer::~MediaServer() { stop(); }

int MediaServer::start() { return impl_->http->start(); }

void MediaServer::stop() {
  if (impl_ && impl_->http) impl_->http->stop();
}

int MediaServer::port() const { return impl_->http->port(); }
const std::string& MediaServer::token() const { return impl_->token; }

std::string MediaServer::externalFileURL(const std::string& path) const {
  impl_->handedOut->add(path);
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
    // The server does not follow a link as the file's own name: a linked film is handed out
    // as the file it leads to (which the server then checks like any other).
    struct stat st {};
    if (p[0] == '/' && ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      std::error_code ec;
      const std::filesystem::path real = std::filesystem::canonical(p, ec);
      if (!ec) p = real.string();
    }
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
