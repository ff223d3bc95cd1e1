// The media server's tests: a server on a fresh projects folder, and raw connections for what a
// client library would not send.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/files.h"
#include "core/http.h"
#include "shell/media_server.h"
#include "tests/shell/test_support.h"
#include "tests/support/places.h"

namespace q::testing {

inline HttpResponse fetch(const std::string& url, HttpHeaders headers = {}, const std::string& method = "GET") {
  HttpRequest r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  r.timeout = std::chrono::seconds(30);
  r.maxRedirects = 0;
  auto resp = httpSend(r);
  EXPECT_TRUE(resp.ok()) << url << ": " << (resp.ok() ? "" : resp.error().message());
  return resp.ok() ? *resp : HttpResponse{};
}

inline int connectTo(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  timeval tv{15, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

inline bool sendText(int s, const std::string& text) {
  return ::send(s, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One answer read off a raw connection: the status, the head and the body (by Content-Length).
struct RawAnswer {
  int status = 0;
  std::string head;
  std::string body;
};

inline RawAnswer readAnswer(int s, std::string& pending) {
  RawAnswer a;
  char buf[65536];
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return a;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  a.head = pending.substr(0, end + 4);
  pending.erase(0, end + 4);
  if (a.head.rfind("HTTP/1.1 ", 0) == 0) a.status = std::atoi(a.head.c_str() + 9);
  std::size_t length = 0;
  const std::size_t cl = a.head.find("Content-Length: ");
  if (cl != std::string::npos) length = std::strtoull(a.head.c_str() + cl + 16, nullptr, 10);
  if (a.status == 304) length = 0;
  while (pending.size() < length) {
    const ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) return a;
    pending.append(buf, static_cast<std::size_t>(n));
  }
  a.body = pending.substr(0, length);
  pending.erase(0, length);
  return a;
}

// Sends `request` on a new connection and reads one answer.
inline RawAnswer exchange(int port, const std::string& request) {
  const int s = connectTo(port);
  EXPECT_TRUE(sendText(s, request));
  std::string pending;
  RawAnswer a = readAnswer(s, pending);
  ::close(s);
  return a;
}

// Waits until the server closes `s` (end of stream or a reset), reading and dropping what it
// sends; false when that did not happen within `limit`.
inline bool waitForClose(int s, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{s, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    char buf[4096];
    const ssize_t got = ::recv(s, buf, sizeof buf, MSG_DONTWAIT);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return true;
  }
}

}  // namespace q::testing

// A server on a fresh projects folder (<program folder>/projects, with p1/audio).
class MediaServerTest : public q::testing::ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    root = appDir / "projects";
    ASSERT_TRUE(q::makeDirs(root / "p1" / "audio", 0755).ok());
    q::MediaServerOptions o;
    o.preferredPort = 0;
    o.projectsRoot = root;
    server = std::make_unique<q::MediaServer>(o);
    ASSERT_GT(server->start(), 0);
    host = "127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override {
    server.reset();
    ShellFixture::TearDown();
  }
  std::filesystem::path write(const std::filesystem::path& p, const std::string& data) {
    EXPECT_TRUE(q::makeDirs(p.parent_path(), 0755).ok());
    EXPECT_TRUE(q::writeFile(q::testing_support::placeOf(p), data, 0644).ok());
    return p;
  }
  std::string ext(const std::filesystem::path& p) { return server->externalFileURL(p.string()); }
  // A second server on the same root with some options changed.
  std::unique_ptr<q::MediaServer> another(const std::function<void(q::MediaServerOptions&)>& change) {
    q::MediaServerOptions o;
    o.preferredPort = 0;
    o.projectsRoot = root;
    change(o);
    auto s = std::make_unique<q::MediaServer>(o);
    EXPECT_GT(s->start(), 0);
    return s;
  }
  // The request path of a URL of this host.
  static std::string pathOf(const std::string& url) { return url.substr(url.find('/', 7)); }

  std::filesystem::path root;
  std::unique_ptr<q::MediaServer> server;
  std::string host;
};
