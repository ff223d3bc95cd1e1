// The media server against readers of its answers: many slow readers of a large file hold no
// worker while others are answered, and readers that stop taking (or only trickle) are closed
// at the least rate while a reader that keeps up is not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/http.h"
#include "shell/media_server.h"
#include "tests/shell/media_server_fixture.h"
#include "tests/support/slow_client.h"

using namespace q;
using q::testing::fetch;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::string filmData(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
  return s;
}

// A client with a 4 KiB receive buffer that has asked for `path` and reads what it is given
// only when told to.
struct Reader {
  int fd = -1;
  std::string head;          // the answer's head, once it is all here
  std::string partial;       // of the head, before that
  std::int64_t body = 0;     // body bytes read
  std::atomic<bool> ended{false};  // the server closed or reset the connection

  Reader(int port, const std::string& request) {
    fd = q::testing::slowLoopbackClient(port, request);
    EXPECT_GE(fd, 0) << std::strerror(errno);
  }
  ~Reader() { ::close(fd); }

  // Reads at most `most` bytes that are there now.
  void take(std::size_t most) {
    if (ended.load()) return;
    std::string buf(most, '\0');
    const ssize_t n = ::recv(fd, buf.data(), most, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      ended = true;
      return;
    }
    if (n <= 0) return;
    if (!head.empty()) {
      body += n;
      return;
    }
    partial.append(buf.data(), static_cast<std::size_t>(n));
    const std::size_t end = partial.find("\r\n\r\n");
    if (end == std::string::npos) return;
    head = partial.substr(0, end + 4);
    body = static_cast<std::int64_t>(partial.size() - head.size());
  }

  // Whether the server ended the connection: a reset (or a full close) shows at once, whatever
  // this side has not read yet.
  bool reset() const {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP)) != 0;
  }
};

// Calls `step` every `every` on its own thread until destroyed.
class Ticker {
 public:
  Ticker(std::chrono::milliseconds every, std::function<void()> step)
      : thread_([this, every, step = std::move(step)] {
          while (!stop_.load()) {
            step();
            std::this_thread::sleep_for(every);
          }
        }) {}
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Waits until `ok` holds, checking every 20 ms; false after `limit`.
bool waitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!ok()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

}  // namespace

TEST_F(MediaServerTest, SlowReadersHoldNoWorkerWhileOthersAreAnswered) {
  // Ten times as many slow readers as workers, each reading a 64 MiB film through a 4 KiB
  // window, 512 bytes at a time; while every one of them still holds its unfinished answer,
  // ordinary range requests are answered.
  constexpr std::size_t kSize = 64u << 20;
  const std::string data = filmData(kSize);
  auto f = write(appDir / "film.mp4", data);
  auto s = another([](MediaServerOptions& o) {
    o.threads = 4;
    o.sendWindow = std::chrono::minutes(10);  // the least rate is the other test's
  });
  const std::string sHost = "127.0.0.1:" + std::to_string(s->port());
  const std::string url = s->externalFileURL(f.string());
  const std::string path = pathOf(url);

  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 40; ++i) {
    const std::string range = i % 2 == 0 ? "Range: bytes=0-\r\n" : "";
    readers.push_back(std::make_unique<Reader>(s->port(), "GET " + path + " HTTP/1.1\r\nHost: " + sHost + "\r\n" + range + "\r\n"));
  }
  std::mutex mu;  // the readers' state, between the ticker and the checks
  Ticker trickle(100ms, [&] {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& r : readers) r->take(512);
  });
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> lk(mu);
        for (auto& r : readers)
          if (r->head.empty()) return false;
        return true;
      },
      60s))
      << "not every slow reader got its answer's head";

  struct Ask {
    std::size_t start, len;
  };
  const Ask asks[] = {{0, 1}, {1000, 64 << 10}, {kSize / 2, 1 << 20}, {kSize - 100, 100}, {12345678, 333}};
  for (const Ask& a : asks) {
    auto r = fetch(url, {{"Range", "bytes=" + std::to_string(a.start) + "-" + std::to_string(a.start + a.len - 1)}});
    EXPECT_EQ(r.status, 206) << a.start;
    EXPECT_TRUE(r.body == data.substr(a.start, a.len)) << a.start;
  }

  // The liveness this is about: the slow readers were all still there, unfinished.
  std::lock_guard<std::mutex> lk(mu);
  for (auto& r : readers) {
    EXPECT_FALSE(r->ended.load());
    EXPECT_FALSE(r->reset());
    EXPECT_LT(r->body, static_cast<std::int64_t>(kSize));
    EXPECT_TRUE(r->head.rfind("HTTP/1.1 200 ", 0) == 0 || r->head.rfind("HTTP/1.1 206 ", 0) == 0) << r->head;
  }
}

TEST_F(MediaServerTest, ReadersBelowTheLeastRateAreClosedAndOneThatKeepsUpIsNot) {
  // A window of 500 ms with at least 64 KiB to take in each: readers that stopped, or take
  // 512 bytes every 100 ms, are closed; one taking 256 KiB every 20 ms reads the whole file
  // over several windows.
  constexpr std::size_t kSize = 16u << 20;
  const std::string data = filmData(kSize);
  auto f = write(appDir / "film.mp4", data);
  auto s = another([](MediaServerOptions& o) {
    o.sendWindow = 500ms;
    o.minSendBytes = 64 << 10;
  });
  const std::string request =
      "GET " + pathOf(s->externalFileURL(f.string())) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s->port()) + "\r\n\r\n";

  enum class Kind { Stopped, Trickling };
  struct Slow {
    Kind kind;
    std::unique_ptr<Reader> reader;
  };
  std::vector<Slow> slow;
  for (int i = 0; i < 8; ++i) slow.push_back({i % 2 == 0 ? Kind::Stopped : Kind::Trickling, std::make_unique<Reader>(s->port(), request)});
  std::mutex mu;
  Ticker trickle(100ms, [&] {
    std::lock_guard<std::mutex> lk(mu);
    for (auto& c : slow)
      if (c.kind == Kind::Trickling || c.reader->head.empty()) c.reader->take(512);
  });

  // The reader that keeps up: it runs meanwhile, on a connection of its own.
  std::string got;
  std::thread steady([&] {
    int fd = q::testing::connectTo(s->port());
    ASSERT_TRUE(q::testing::sendText(fd, request));
    std::string buf(256 << 10, '\0');
    std::size_t want = std::string::npos;  // the whole answer's size, once its head is here
    while (got.size() < want) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      got.append(buf.data(), static_cast<std::size_t>(n));
      const std::size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) want = end + 4 + kSize;
      std::this_thread::sleep_for(20ms);
    }
    ::close(fd);
  });

  for (auto& c : slow) {
    EXPECT_TRUE(waitFor([&] { return c.reader->reset(); }, 60s)) << "kind " << static_cast<int>(c.kind);
  }
  steady.join();
  const std::size_t end = got.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got.substr(0, end);
  EXPECT_TRUE(got.substr(end + 4) == data) << "the reader that kept up got " << got.size() - end - 4 << " bytes";
  std::lock_guard<std::mutex> lk(mu);
  for (auto& c : slow) EXPECT_LT(c.reader->body, static_cast<std::int64_t>(kSize));
}

TEST_F(MediaServerTest, StalledReadersFillingEveryConnectionMakeRoomForANewOne) {
  // As many stalled readers as the server holds connections: a new request is still answered, a
  // stalled reader (the one that took nothing for longest) making room.
  constexpr std::size_t kSize = 16u << 20;
  auto f = write(appDir / "film.mp4", filmData(kSize));
  auto small = write(appDir / "small.txt", "still served");
  auto s = another([](MediaServerOptions& o) { o.maxConnections = 6; });
  const std::string request =
      "GET " + pathOf(s->externalFileURL(f.string())) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s->port()) + "\r\n\r\n";
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 6; ++i) {
    readers.push_back(std::make_unique<Reader>(s->port(), request));
    ASSERT_TRUE(waitFor(
        [&] {
          readers.back()->take(512);
          return !readers.back()->head.empty();
        },
        60s));
  }
  auto r = fetch(s->externalFileURL(small.string()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "still served");
  const auto closed = [&] {
    std::size_t n = 0;
    for (auto& reader : readers) n += reader->reset() ? 1 : 0;
    return n;
  };
  EXPECT_TRUE(waitFor([&] { return closed() > 0; }, 60s)) << "no stalled reader made room";
  EXPECT_LE(closed(), 2u);  // only as many as were needed
}
