#include "shell/media_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace q::media_http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeadBytes = 16 * 1024;  // request line and headers
constexpr std::size_t kMaxHeaders = 100;
constexpr std::size_t kChunk = 256 * 1024;  // a read of the file when sendfile cannot be used
// An answered connection that is being closed: what the peer still sends is read and dropped
// for this long, so that our answer is not lost to a reset.
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kMaxDrainBytes = 1 << 20;

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) != 0 || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The end of the request head in `buf` (just past its empty line), or npos. Lines end in CRLF
// or a bare LF.
std::size_t headEnd(std::string_view buf) {
  for (std::size_t i = buf.find('\n'); i != std::string_view::npos; i = buf.find('\n', i + 1)) {
    std::size_t j = i + 1;
    if (j < buf.size() && buf[j] == '\r') ++j;
    if (j < buf.size() && buf[j] == '\n') return j + 1;
  }
  return std::string_view::npos;
}

// Reads the request head; 0, or the status of the refusal.
int parseHead(std::string_view head, Request& req) {
  std::vector<std::string_view> lines;
  for (std::size_t i = 0; i < head.size();) {
    std::size_t j = head.find('\n', i);
    if (j == std::string_view::npos) j = head.size();
    std::string_view line = head.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    i = j + 1;
  }
  std::size_t at = 0;
  while (at < lines.size() && lines[at].empty()) ++at;  // empty lines before a request are allowed
  if (at == lines.size()) return 400;
  const std::string_view line = lines[at++];
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return 400;
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || target.empty()) return 400;
  for (char c : method)
    if (!isTokenChar(static_cast<unsigned char>(c))) return 400;
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return 400;
  if (version == "HTTP/1.1") {
    req.minor = 1;
  } else if (version == "HTTP/1.0") {
    req.minor = 0;
  } else {
    return version.rfind("HTTP/", 0) == 0 ? 505 : 400;
  }
  req.method = std::string(method);
  req.target = std::string(target);
  for (; at < lines.size(); ++at) {
    const std::string_view h = lines[at];
    if (h.empty()) break;
    if (h[0] == ' ' || h[0] == '\t') return 400;  // folded lines are not taken
    const std::size_t colon = h.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    std::string name;
    for (char c : h.substr(0, colon)) {
      if (!isTokenChar(static_cast<unsigned char>(c))) return 400;
      name += lower(c);
    }
    std::string_view v = h.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    for (char c : v)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) return 400;
    if (req.headers.size() == kMaxHeaders) return 431;
    req.headers.emplace_back(std::move(name), std::string(v));
  }
  return 0;
}

// Whether a comma-separated header value holds `token` (letter case ignored).
bool hasToken(std::string_view value, std::string_view token) {
  std::size_t i = 0;
  while (i <= value.size()) {
    std::size_t j = value.find(',', i);
    if (j == std::string_view::npos) j = value.size();
    std::string_view t = value.substr(i, j - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.size() == token.size()) {
      bool same = true;
      for (std::size_t k = 0; k < t.size() && same; ++k) same = lower(t[k]) == lower(token[k]);
      if (same) return true;
    }
    i = j + 1;
  }
  return false;
}

bool wantsKeepAlive(const Request& req) {
  const std::string c = req.value("connection");
  if (hasToken(c, "close")) return false;
  return req.minor >= 1 || hasToken(c, "keep-alive");
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path of a request target, without query or fragment, percent-decoded once ("+" stays).
std::string decodePercent(std::string_view target) {
  const std::size_t cut = target.find_first_of("?#");
  if (cut != std::string_view::npos) target = target.substr(0, cut);
  std::string out;
  out.reserve(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] == '%' && i + 2 < target.size() && hexValue(target[i + 1]) >= 0 && hexValue(target[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(target[i + 1]) * 16 + hexValue(target[i + 2]));
      i += 2;
    } else {
      out += target[i];
    }
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 505: return "HTTP Version Not Supported";
    default: return "Error";
  }
}

// Waits until `fd` takes more bytes; false after `timeout` without, or when the connection broke.
bool waitWritable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(timeout.count(), 1)));
    if (n < 0 && errno == EINTR) continue;
    return n > 0 && (p.revents & POLLOUT) != 0 && (p.revents & (POLLERR | POLLNVAL)) == 0;
  }
}

bool sendAll(int fd, std::string_view data, std::chrono::milliseconds timeout) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitWritable(fd, timeout)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// sendfile raises SIGPIPE on a connection the peer closed; the workers block it, and the one it
// leaves pending is taken back.
void dropPendingSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const timespec zero{0, 0};
  while (::sigtimedwait(&set, nullptr, &zero) == SIGPIPE) {
  }
}

// Sends `len` bytes of `file` from `off`; false when the connection broke or the file ended early
// (it shrank while being served).
bool sendWindow(int sock, int file, std::int64_t off, std::int64_t len, std::chrono::milliseconds timeout) {
  bool useSendfile = true;
  std::vector<char> buf;
  while (len > 0) {
    if (useSendfile) {
      off_t o = static_cast<off_t>(off);
      const ssize_t n = ::sendfile(sock, file, &o, static_cast<std::size_t>(std::min<std::int64_t>(len, 1 << 30)));
      if (n > 0) {
        off += n;
        len -= n;
        continue;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        if (!waitWritable(sock, timeout)) return false;
        continue;
      }
      if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        useSendfile = false;  // a file system without it: read and send
        continue;
      }
      if (errno == EPIPE) dropPendingSigpipe();
      return false;
    }
    if (buf.empty()) buf.resize(kChunk);
    const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(len, static_cast<std::int64_t>(kChunk)));
    ssize_t got;
    do {
      got = ::pread(file, buf.data(), want, static_cast<off_t>(off));
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    if (!sendAll(sock, std::string_view(buf.data(), static_cast<std::size_t>(got)), timeout)) return false;
    off += got;
    len -= got;
  }
  return true;
}

bool writeResponse(int sock, bool headOnly, const Response& res, bool keepAlive, std::chrono::milliseconds timeout) {
  const bool noBody = res.status == 304;
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  if (!noBody) {
    if (!res.contentType.empty()) out += "Content-Type: " + res.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(res.length()) + "\r\n";
  }
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  if (headOnly || noBody) return sendAll(sock, out, timeout);
  if (res.spans.empty()) return sendAll(sock, out + res.text, timeout);
  for (const auto& s : res.spans) {
    if (s.fileLen == 0) {
      out += s.bytes;
      continue;
    }
    if (!sendAll(sock, out, timeout)) return false;
    out.clear();
    if (!sendWindow(sock, res.file.get(), s.fileOff, s.fileLen, timeout)) return false;
  }
  return sendAll(sock, out, timeout);
}

struct Conn {
  Fd fd;
  std::string buf;               // what has arrived of the next request(s)
  Clock::time_point deadline;    // closed when it passes
  Clock::time_point since;       // when it began waiting: the oldest makes room first
  bool idle = false;             // kept alive, nothing of the next request yet
  bool draining = false;         // answered and closing
  std::size_t drained = 0;
};

int bindListener(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || res == nullptr) return -1;
  int s = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s >= 0) {
    // Without SO_REUSEPORT a second copy of the program cannot share the port (and split the
    // requests between two processes); it falls back to a free port instead.
    int yes = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // A long backlog: a few video elements connecting at once must not lose their SYN.
    if (::bind(s, res->ai_addr, res->ai_addrlen) != 0 || ::listen(s, SOMAXCONN) != 0) {
      ::close(s);
      s = -1;
    }
  }
  ::freeaddrinfo(res);
  return s;
}

int boundPort(int s) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return 0;
}

}  // namespace

std::string decodedPath(std::string_view target) { return decodePercent(target); }
std::size_t requestHeadEnd(std::string_view buf) { return headEnd(buf); }
int parseRequestHead(std::string_view head, Request& req) { return parseHead(head, req); }

void plainError(Response& res, int status, const char* text) {
  res.status = status;
  res.contentType = "text/plain; charset=utf-8";
  res.text = std::string(text) + "\n";
  res.spans.clear();
  res.file.reset();
}

struct Server::Impl {
  ServerOptions opts;
  Handler handler;
  std::atomic<int> port{0};
  std::size_t maxConnections = 512;

  Fd listener;
  Fd wakeRead, wakeWrite;
  std::thread front;
  std::vector<std::thread> workers;
  std::atomic<bool> stopping{false};

  std::mutex jobsMu;
  std::condition_variable jobsCv;
  std::deque<Conn> jobs;  // complete request heads waiting for a worker
  std::atomic<std::size_t> withWorkers{0};

  std::mutex backMu;
  std::vector<Conn> back;  // answered connections going back to the front

  std::mutex activeMu;
  std::unordered_set<int> active;  // connections a worker is answering (shut down by stop)

  void wake() {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite.get(), &c, 1);
  }

  // ---- the front: accepting and reading request heads, for every connection at once ----

  void dispatch(Conn c) {
    withWorkers.fetch_add(1);
    {
      std::lock_guard<std::mutex> lk(jobsMu);
      jobs.push_back(std::move(c));
    }
    jobsCv.notify_one();
  }

  // Closes the connection that has waited longest, the closing ones first; false when none.
  static bool evictOldest(std::list<Conn>& pending) {
    auto victim = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (victim == pending.end() || (it->draining && !victim->draining) ||
          (it->draining == victim->draining && it->since < victim->since))
        victim = it;
    }
    if (victim == pending.end()) return false;
    pending.erase(victim);
    return true;
  }

  enum class Read { More, Head, Closed };

  Read readFrom(Conn& c, Clock::time_point now) {
    char tmp[8192];
    for (;;) {
      std::size_t want = sizeof tmp;
      if (!c.draining) {
        if (c.buf.size() > kMaxHeadBytes) return Read::Closed;  // a head too long
        want = std::min(want, kMaxHeadBytes + 1 - c.buf.size());
      }
      const ssize_t n = ::recv(c.fd.get(), tmp, want, 0);
      if (n > 0) {
        if (c.draining) {
          c.drained += static_cast<std::size_t>(n);
          if (c.drained > kMaxDrainBytes) return Read::Closed;
          continue;
        }
        if (c.idle) {
          c.idle = false;
          c.deadline = now + opts.headerTimeout;
        }
        c.buf.append(tmp, static_cast<std::size_t>(n));
        if (headEnd(c.buf) != std::string::npos) return Read::Head;
        continue;
      }
      if (n == 0) return Read::Closed;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Read::More;
      return Read::Closed;
    }
  }

  void frontLoop() {
    std::list<Conn> pending;
    auto acceptPausedUntil = Clock::time_point::min();
    std::vector<pollfd> pfds;
    std::vector<std::list<Conn>::iterator> polled;
    while (!stopping.load()) {
      std::vector<Conn> returned;
      {
        std::lock_guard<std::mutex> lk(backMu);
        returned.swap(back);
      }
      for (auto& c : returned) {
        if (!c.draining && headEnd(c.buf) != std::string::npos) {
          dispatch(std::move(c));  // a pipelined request already here
        } else {
          pending.push_back(std::move(c));
        }
      }
      auto now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        it = it->deadline <= now ? pending.erase(it) : std::next(it);
      }

      pfds.clear();
      polled.clear();
      pfds.push_back({wakeRead.get(), POLLIN, 0});
      const bool accepting = now >= acceptPausedUntil;
      if (accepting) pfds.push_back({listener.get(), POLLIN, 0});
      auto next = Clock::time_point::max();
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        pfds.push_back({it->fd.get(), POLLIN, 0});
        polled.push_back(it);
        next = std::min(next, it->deadline);
      }
      if (!accepting) next = std::min(next, acceptPausedUntil);
      int timeoutMs = -1;
      if (next != Clock::time_point::max()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
        timeoutMs = static_cast<int>(std::clamp<std::int64_t>(ms, 0, 60'000));
      }
      const int n = ::poll(pfds.data(), pfds.size(), timeoutMs);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      now = Clock::now();
      if (pfds[0].revents != 0) {
        char drain[256];
        while (::read(wakeRead.get(), drain, sizeof drain) > 0) {
        }
      }
      const std::size_t first = accepting ? 2 : 1;
      for (std::size_t i = 0; i < polled.size(); ++i) {
        if (pfds[first + i].revents == 0) continue;
        auto it = polled[i];
        switch (readFrom(*it, now)) {
          case Read::More:
            break;
          case Read::Closed:
            pending.erase(it);
            break;
          case Read::Head:
            dispatch(std::move(*it));
            pending.erase(it);
            break;
        }
      }
      if (accepting && (pfds[1].revents & POLLIN) != 0) {
        for (int rounds = 0; rounds < 256; ++rounds) {
          const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
          if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
              // Out of descriptors: make room, or wait a little before trying again.
              if (!evictOldest(pending)) acceptPausedUntil = now + std::chrono::milliseconds(100);
            }
            break;
          }
          int yes = 1;
          ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
          if (pending.size() + withWorkers.load() >= maxConnections && !evictOldest(pending)) {
            ::close(fd);
            continue;
          }
          Conn c;
          c.fd = Fd(fd);
          c.since = now;
          c.deadline = now + opts.headerTimeout;
          pending.push_back(std::move(c));
        }
      }
    }
  }

  // ---- the workers: one request each, then the connection goes back to the front ----

  void workerLoop() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
      Conn c;
      {
        std::unique_lock<std::mutex> lk(jobsMu);
        jobsCv.wait(lk, [this] { return stopping.load() || !jobs.empty(); });
        if (stopping.load()) return;
        c = std::move(jobs.front());
        jobs.pop_front();
      }
      {
        std::lock_guard<std::mutex> lk(activeMu);
        if (stopping.load()) return;
        active.insert(c.fd.get());
      }
      const bool keep = answer(c);
      {
        std::lock_guard<std::mutex> lk(activeMu);
        active.erase(c.fd.get());
      }
      if (keep && !stopping.load()) {
        {
          std::lock_guard<std::mutex> lk(backMu);
          back.push_back(std::move(c));
        }
        wake();
      }
      withWorkers.fetch_sub(1);
    }
  }

  // Answers the request at the head of c.buf. True: the connection goes back to the front,
  // kept alive for the next request or closing.
  bool answer(Conn& c) {
    const std::size_t end = headEnd(c.buf);
    Request req;
    Response res;
    const int bad = parseHead(std::string_view(c.buf).substr(0, end), req);
    bool hasBody = false;
    if (bad != 0) {
      plainError(res, bad, bad == 431 ? "431 request header fields too large" : "400 bad request");
    } else {
      const std::string len = req.value("content-length");
      hasBody = req.has("transfer-encoding") || (!len.empty() && len.find_first_not_of('0') != std::string::npos);
      handler(req, res);
    }
    const bool keep = bad == 0 && !res.close && !hasBody && wantsKeepAlive(req);
    if (!writeResponse(c.fd.get(), req.method == "HEAD", res, keep, opts.writeTimeout)) return false;
    const auto now = Clock::now();
    c.since = now;
    if (keep) {
      c.buf.erase(0, end);
      c.idle = c.buf.empty();
      c.deadline = now + (c.idle ? opts.keepAliveTimeout : opts.headerTimeout);
      return true;
    }
    // Closing: what the peer still sends (a body we did not read) is read and dropped for a
    // moment, so the answer is not lost to a reset.
    ::shutdown(c.fd.get(), SHUT_WR);
    c.buf.clear();
    c.draining = true;
    c.deadline = now + kDrainTime;
    return true;
  }
};

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->handler = std::move(handler);
}

Server::~Server() { stop(); }

int Server::port() const { return impl_->port.load(); }

int Server::start() {
  Impl& m = *impl_;
  if (m.port.load() != 0) return m.port.load();
  if (m.stopping.load()) return 0;
  int s = -1;
  if (m.opts.preferredPort > 0) s = bindListener(m.opts.host, m.opts.preferredPort);
  if (s < 0) s = bindListener(m.opts.host, 0);
  if (s < 0) return 0;
  m.listener = Fd(s);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
    m.listener.reset();
    return 0;
  }
  m.wakeRead = Fd(pipeFds[0]);
  m.wakeWrite = Fd(pipeFds[1]);
  // Half the descriptors the process may have at most: the rest of the program needs its own.
  rlimit rl{};
  std::size_t cap = m.opts.maxConnections;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    cap = std::min<std::size_t>(cap, std::max<std::size_t>(16, static_cast<std::size_t>(rl.rlim_cur / 2)));
  m.maxConnections = std::max<std::size_t>(cap, 1);
  const int port = boundPort(s);
  if (port <= 0) return 0;
  m.port = port;
  const std::size_t threads = std::max<std::size_t>(m.opts.threads, 1);
  for (std::size_t i = 0; i < threads; ++i) m.workers.emplace_back([&m] { m.workerLoop(); });
  m.front = std::thread([&m] { m.frontLoop(); });
  return port;
}

void Server::stop() {
  if (!impl_) return;
  Impl& m = *impl_;
  if (!m.front.joinable() && m.workers.empty()) return;
  {
    std::lock_guard<std::mutex> lk(m.activeMu);
    m.stopping = true;
    // A worker writing to a client that does not read wakes up at once.
    for (int fd : m.active) ::shutdown(fd, SHUT_RDWR);
  }
  {
    std::lock_guard<std::mutex> lk(m.jobsMu);
  }
  m.jobsCv.notify_all();
  m.wake();
  if (m.front.joinable()) m.front.join();
  for (auto& w : m.workers)
    if (w.joinable()) w.join();
  m.workers.clear();
  m.jobs.clear();
  m.back.clear();
  m.listener.reset();
}

}  // namespace q::media_http
