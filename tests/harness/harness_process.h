// The real quimbrel-harness for tests that drive it from outside: started as a child with its
// output read as it comes and its end seen through a pidfd, and calls made over its bridge on
// connections of their own, each awaited within a bound so that a call that never returns fails
// its test instead of hanging it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/json.h"

namespace q::testing_support {

// What the harness wrote to its error file (sanitizer reports included), up to 64 MB; empty when
// there is none.
inline std::string harnessErrors(const std::filesystem::path& errFile) {
  auto text = readRegularFile(errFile, std::size_t{64} << 20);
  return text.ok() ? *text : std::string();
}

// The running harness: its output read as it comes, its end seen through a pidfd. Killed when it
// goes, unless it has ended.
class HarnessProcess {
 public:
  HarnessProcess(const std::vector<std::string>& args, const std::filesystem::path& errFile) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    std::vector<std::string> store = args;
    std::vector<char*> argv;
    for (auto& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string err = errFile.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(e, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(out[0]);
      return;
    }
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    reader_ = std::thread([this, fd = out[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lk(mu_);
        out_.append(buf, static_cast<std::size_t>(n));
        grew_.notify_all();
      }
      ::close(fd);
    });
  }
  ~HarnessProcess() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      (void)endsWithin(std::chrono::seconds(30));
    }
    if (reader_.joinable()) reader_.join();
    if (pidfd_ >= 0) ::close(pidfd_);
  }
  HarnessProcess(const HarnessProcess&) = delete;
  HarnessProcess& operator=(const HarnessProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() {
    std::lock_guard<std::mutex> lk(mu_);
    return out_;
  }
  // The value of the first "<key>=" line of its output; empty when none came within `d`.
  std::string valueOf(const std::string& key, std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu_);
    std::string value;
    grew_.wait_for(lk, d, [&] {
      const auto at = out_.find(key + "=");
      const auto end = at == std::string::npos ? at : out_.find('\n', at);
      if (end == std::string::npos) return false;
      value = out_.substr(at + key.size() + 1, end - at - key.size() - 1);
      return true;
    });
    return value;
  }
  // Waits for its end; its wait status, or -1 when it did not end in time.
  int endsWithin(std::chrono::milliseconds d) {
    if (ended_) return status_;
    if (pidfd_ < 0) return -1;
    pollfd p{pidfd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(d.count())) != 1) return -1;
    if (::waitpid(pid_, &status_, 0) != pid_) return -1;
    ended_ = true;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool ended_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable grew_;
  std::string out_;
};

// Where the bridge of a harness listens, from the page address it prints
// ("http://127.0.0.1:<port>/?token=<token>").
struct BridgeAddress {
  int port = 0;
  std::string token;
  std::string origin;
};
inline std::optional<BridgeAddress> bridgeAddressOf(const std::string& pageUrl) {
  const std::string head = "http://127.0.0.1:";
  const auto slash = pageUrl.find("/?token=");
  if (pageUrl.rfind(head, 0) != 0 || slash == std::string::npos) return std::nullopt;
  BridgeAddress a;
  a.port = std::atoi(pageUrl.substr(head.size(), slash - head.size()).c_str());
  a.token = pageUrl.substr(slash + 8);
  a.origin = pageUrl.substr(0, slash);
  if (a.port <= 0 || a.token.empty()) return std::nullopt;
  return a;
}

struct BridgeAnswer {
  bool answered = false;  // a whole HTTP answer came within the bound
  int status = 0;
  std::string body;
  std::string why;  // what came instead, when not answered
};

// One call over the bridge on a connection of its own. The request is written whole when the
// object is made, so calls made one after another reach the server's queue in that order; the
// answer is awaited apart, within a bound.
class BridgeCall {
 public:
  BridgeCall(const BridgeAddress& a, const std::string& name, const json& args) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
      why_ = std::string("socket: ") + std::strerror(errno);
      return;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(a.port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      why_ = std::string("connect: ") + std::strerror(errno);
      return;
    }
    const std::string body = dumpJson(args);
    const std::string req = "POST /__bridge/call/" + name + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port) +
                            "\r\nX-Bridge-Token: " + a.token +
                            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\n\r\n" + body;
    for (std::size_t sent = 0; sent < req.size();) {
      const ssize_t n = ::send(fd_, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why_ = std::string("send: ") + std::strerror(errno);
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
    sent_ = true;
  }
  ~BridgeCall() {
    if (fd_ >= 0) ::close(fd_);
  }
  BridgeCall(const BridgeCall&) = delete;
  BridgeCall& operator=(const BridgeCall&) = delete;

  // The answer, read until the connection closes or the body announced is whole, within `bound`.
  BridgeAnswer await(std::chrono::milliseconds bound) {
    BridgeAnswer a;
    if (!sent_) {
      a.why = why_;
      return a;
    }
    const auto until = std::chrono::steady_clock::now() + bound;
    std::string in;
    for (;;) {
      if (auto whole = parsed(in, false)) return *whole;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Past the bound what has already come is still read: an answer waiting there counts.
      pollfd p{fd_, POLLIN, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (r < 0) {
        if (errno == EINTR) continue;
        a.why = std::string("poll: ") + std::strerror(errno);
        return a;
      }
      if (r == 0) {
        if (left.count() > 0) continue;
        a.why = "no answer within " + std::to_string(bound.count() / 1000) + " s";
        return a;
      }
      char buf[8192];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (auto whole = parsed(in, true)) return *whole;
        a.why = in.empty() ? "the connection closed without an answer" : "a cut answer: " + in.substr(0, 200);
        return a;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  // The answer in `in` once it is whole (its Content-Length, or the connection's end when `closed`).
  static std::optional<BridgeAnswer> parsed(const std::string& in, bool closed) {
    const auto headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return std::nullopt;
    const std::string head = in.substr(0, headEnd);
    BridgeAnswer a;
    if (head.rfind("HTTP/1.", 0) != 0 || head.size() < 12) return std::nullopt;
    a.status = std::atoi(head.c_str() + 9);
    a.body = in.substr(headEnd + 4);
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto cl = lower.find("\r\ncontent-length:");
    if (cl != std::string::npos) {
      const std::size_t length = std::strtoull(lower.c_str() + cl + 17, nullptr, 10);
      if (a.body.size() < length) return std::nullopt;
      a.body.resize(length);
    } else if (!closed) {
      return std::nullopt;
    }
    a.answered = true;
    return a;
  }

  int fd_ = -1;
  bool sent_ = false;
  std::string why_;
};

// One call, awaited within `bound`.
inline BridgeAnswer callBridge(const BridgeAddress& a, const std::string& name, const json& args,
                               std::chrono::milliseconds bound) {
  return BridgeCall(a, name, args).await(bound);
}

}  // namespace q::testing_support
