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

namespace q::media_http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeadBytes = 16 * 1024;  // request line and headers
constexpr std::size_t kMaxHeaders = 100;
constexpr std::size_t kChunk = 256 * 1024;  // a read of the file when sendfile cannot be used
// The most a worker sends on one connection before the others waiting get their turn.
constexpr std::int64_t kTurnBytes = 8 << 20;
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

// An answer given up is reset when closed, so nothing of it stays queued in the system for a
// reader that does not take it.
void abortOnClose(int fd) {
  const linger abort{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

enum class State {
  Head,      // reading a request head
  Idle,      // kept alive, nothing of the next request yet
  Sending,   // an answer is being sent
  Draining,  // answered and closing
};

struct Conn {
  Fd fd;
  State state = State::Head;
  std::string buf;             // what has arrived of the next request(s)
  Clock::time_point deadline;  // closed when it passes; while sending, the end of the rate window
  Clock::time_point since;     // began waiting, or last took bytes: the oldest makes room first
  std::size_t drained = 0;
  // The answer being sent: literal parts and windows of `file`, in order.
  std::vector<Span> out;
  std::size_t at = 0;     // the part being sent
  std::int64_t done = 0;  // of that part: sent, or for a file window read
  Fd file;
  std::string spill;  // read from the file and not sent yet, where sendfile cannot be used
  std::size_t spillAt = 0;
  bool useSendfile = true;
  bool keep = false;             // after the answer: kept alive, else closing
  std::int64_t windowBytes = 0;  // taken by the socket in the current rate window
};

// Sets up the answer's parts: the head, then the body's literal bytes and file windows.
void compose(Conn& c, bool headOnly, Response& res, const std::vector<std::pair<std::string, std::string>>& extra) {
  const bool noBody = res.status == 304;
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " + reason(res.status) + "\r\n";
  if (!noBody) {
    if (!res.contentType.empty()) out += "Content-Type: " + res.contentType + "\r\n";
    out += "Content-Length: " + std::to_string(res.length()) + "\r\n";
  }
  for (const auto& [k, v] : res.headers) out += k + ": " + v + "\r\n";
  for (const auto& [k, v] : extra) out += k + ": " + v + "\r\n";
  out += c.keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  c.out.clear();
  c.out.push_back(Span{std::move(out), 0, 0});
  c.at = 0;
  c.done = 0;
  c.spill.clear();
  c.spillAt = 0;
  c.useSendfile = true;
  c.file.reset();
  if (headOnly || noBody) return;
  if (res.spans.empty()) {
    c.out.back().bytes += res.text;
    return;
  }
  for (auto& s : res.spans) {
    if (s.fileLen == 0 && c.out.back().fileLen == 0) {
      c.out.back().bytes += s.bytes;
    } else {
      c.out.push_back(std::move(s));
    }
  }
  c.file = std::move(res.file);
}

enum class Pumped { Done, Blocked, TurnUsed, Broken };

// Reads the next piece of the file window into the spill; false when the file ended early.
bool readSpill(Conn& c, const Span& s) {
  c.spill.resize(static_cast<std::size_t>(std::min<std::int64_t>(s.fileLen - c.done, kChunk)));
  c.spillAt = 0;
  ssize_t got;
  do {
    got = ::pread(c.file.get(), c.spill.data(), c.spill.size(), static_cast<off_t>(s.fileOff + c.done));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return false;
  c.spill.resize(static_cast<std::size_t>(got));
  c.done += got;
  return true;
}

// Moves what the socket takes now, at most a turn's worth; never waits. Broken: the connection
// broke, or the file ended early (it shrank while being served).
Pumped pump(Conn& c) {
  const int sock = c.fd.get();
  std::int64_t budget = kTurnBytes;
  for (;;) {
    if (c.spill.empty()) {
      while (c.at < c.out.size() && c.done == c.out[c.at].size()) {
        ++c.at;
        c.done = 0;
      }
      if (c.at == c.out.size()) return Pumped::Done;
    }
    if (budget <= 0) return Pumped::TurnUsed;
    const Span& s = c.out[c.at];
    ssize_t n;
    if (!c.spill.empty()) {
      n = ::send(sock, c.spill.data() + c.spillAt, c.spill.size() - c.spillAt, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0 && (c.spillAt += static_cast<std::size_t>(n)) == c.spill.size()) {
        c.spill.clear();
        c.spillAt = 0;
      }
    } else if (s.fileLen == 0) {
      const int more = c.at + 1 < c.out.size() ? MSG_MORE : 0;  // the head joins the file's first bytes
      const std::size_t from = static_cast<std::size_t>(c.done);
      n = ::send(sock, s.bytes.data() + from, s.bytes.size() - from, MSG_NOSIGNAL | MSG_DONTWAIT | more);
      if (n > 0) c.done += n;
    } else if (c.useSendfile) {
      off_t o = static_cast<off_t>(s.fileOff + c.done);
      n = ::sendfile(sock, c.file.get(), &o, static_cast<std::size_t>(std::min(s.fileLen - c.done, budget)));
      if (n == 0) return Pumped::Broken;
      if (n > 0) c.done += n;
      if (n < 0 && (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
        c.useSendfile = false;  // a file system without it: read and send
        continue;
      }
    } else {
      if (!readSpill(c, s)) return Pumped::Broken;
      continue;
    }
    if (n > 0) {
      budget -= n;
      c.windowBytes += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Pumped::Blocked;
    if (n < 0 && errno == EPIPE) dropPendingSigpipe();
    return Pumped::Broken;
  }
}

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
  std::deque<Conn> jobs;  // requests to answer and answers whose sockets have room
  // Connections away from the front: in `jobs`, with a worker, or in `back`.
  std::atomic<std::size_t> away{0};

  std::mutex backMu;
  std::vector<Conn> back;  // connections going back to the front

  void wake() {
    const char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeWrite.get(), &c, 1);
  }

  // ---- the front: accepting, and waiting for request heads and for room to send ----

  void enqueue(Conn c) {
    {
      std::lock_guard<std::mutex> lk(jobsMu);
      jobs.push_back(std::move(c));
    }
    jobsCv.notify_one();
  }

  void dispatch(Conn c) {
    away.fetch_add(1);
    enqueue(std::move(c));
  }

  // Closes one connection to make room: a closing one first, then the one waiting longest for
  // its request, then the answer whose reader took nothing for longest; false when none.
  static bool evictOldest(std::list<Conn>& pending) {
    const auto rank = [](const Conn& c) { return c.state == State::Draining ? 0 : c.state == State::Sending ? 2 : 1; };
    auto victim = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (victim == pending.end() || rank(*it) < rank(*victim) ||
          (rank(*it) == rank(*victim) && it->since < victim->since))
        victim = it;
    }
    if (victim == pending.end()) return false;
    if (victim->state == State::Sending) abortOnClose(victim->fd.get());
    pending.erase(victim);
    return true;
  }

  // Whether the connection lives on at `now`: its deadline has not passed, or it is an answer
  // whose reader took enough in the window that ended (a new window begins).
  bool livesOn(Conn& c, Clock::time_point now) const {
    if (now < c.deadline) return true;
    if (c.state != State::Sending) return false;
    if (c.windowBytes < opts.minSendBytes) {
      abortOnClose(c.fd.get());
      return false;
    }
    c.windowBytes = 0;
    c.deadline = now + opts.sendWindow;
    return true;
  }

  enum class Read { More, Head, Closed };

  Read readFrom(Conn& c, Clock::time_point now) {
    char tmp[8192];
    const bool draining = c.state == State::Draining;
    for (;;) {
      std::size_t want = sizeof tmp;
      if (!draining) {
        if (c.buf.size() > kMaxHeadBytes) return Read::Closed;  // a head too long
        want = std::min(want, kMaxHeadBytes + 1 - c.buf.size());
      }
      const ssize_t n = ::recv(c.fd.get(), tmp, want, 0);
      if (n > 0) {
        if (draining) {
          c.drained += static_cast<std::size_t>(n);
          if (c.drained > kMaxDrainBytes) return Read::Closed;
          continue;
        }
        if (c.state == State::Idle) {
          c.state = State::Head;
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
        away.fetch_sub(1);
        if (c.state == State::Head && headEnd(c.buf) != std::string::npos) {
          dispatch(std::move(c));  // a pipelined request already here
        } else {
          pending.push_back(std::move(c));
        }
      }
      auto now = Clock::now();
      for (auto it = pending.begin(); it != pending.end();) {
        it = livesOn(*it, now) ? std::next(it) : pending.erase(it);
      }

      pfds.clear();
      polled.clear();
      pfds.push_back({wakeRead.get(), POLLIN, 0});
      const bool accepting = now >= acceptPausedUntil;
      if (accepting) pfds.push_back({listener.get(), POLLIN, 0});
      auto next = Clock::time_point::max();
      for (auto it = pending.begin(); it != pending.end(); ++it) {
        pfds.push_back({it->fd.get(), static_cast<short>(it->state == State::Sending ? POLLOUT : POLLIN), 0});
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
        if (it->state == State::Sending) {
          dispatch(std::move(*it));  // room to send, or an error the send will meet
          pending.erase(it);
          continue;
        }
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
          if (pending.size() + away.load() >= maxConnections && !evictOldest(pending)) {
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

  // ---- the workers: answer a request, and send what its socket takes now ----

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
      if (c.state != State::Sending) answer(c);
      const std::int64_t before = c.windowBytes;
      const Pumped p = pump(c);
      if (c.windowBytes != before) c.since = Clock::now();
      if (p == Pumped::TurnUsed && !stopping.load()) {
        enqueue(std::move(c));  // behind the others waiting
        continue;
      }
      if (p == Pumped::Done) finish(c);
      if ((p == Pumped::Done || p == Pumped::Blocked) && !stopping.load()) {
        {
          std::lock_guard<std::mutex> lk(backMu);
          back.push_back(std::move(c));
        }
        wake();
        continue;
      }
      away.fetch_sub(1);  // closed here
    }
  }

  // Answers the request at the head of c.buf: the answer is set up to be sent.
  void answer(Conn& c) {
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
    c.keep = bad == 0 && !res.close && !hasBody && wantsKeepAlive(req);
    c.buf.erase(0, end);
    compose(c, req.method == "HEAD", res, opts.headers);
    const auto now = Clock::now();
    c.state = State::Sending;
    c.since = now;
    c.windowBytes = 0;
    c.deadline = now + opts.sendWindow;
  }

  // The answer is sent: the connection waits for its next request, or closes.
  void finish(Conn& c) {
    c.out.clear();
    c.file.reset();
    const auto now = Clock::now();
    c.since = now;
    if (c.keep) {
      c.state = c.buf.empty() ? State::Idle : State::Head;
      c.deadline = now + (c.state == State::Idle ? opts.keepAliveTimeout : opts.headerTimeout);
      return;
    }
    // Closing: what the peer still sends (a body we did not read) is read and dropped for a
    // moment, so the answer is not lost to a reset.
    ::shutdown(c.fd.get(), SHUT_WR);
    c.buf.clear();
    c.state = State::Draining;
    c.drained = 0;
    c.deadline = now + kDrainTime;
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
    std::lock_guard<std::mutex> lk(m.jobsMu);
    m.stopping = true;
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
