// Media-server throughput over loopback: whole-file downloads and Range requests (seeks) of a
// large file, with several clients at once, the same Range requests while 40 slow readers hold
// unfinished answers of the file (each through a 4 KiB window, 512 bytes every 2 s), and the time
// of one small Range request far into a sparse 6 GB file.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/files.h"
#include "core/http.h"
#include "shell/media_server.h"
#include "tests/support/slow_client.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// With 1 MiB ranges and 32 of them per client, one round moves 32 MiB a client, so eight clients
// together move as much as one whole-file download.
constexpr std::int64_t kFileSize = 256LL << 20;
constexpr std::int64_t kRangeSize = 1LL << 20;
constexpr int kRangesPerClient = 32;

// Owns the fixture files and the running server. A failed write or start aborts, since any number
// measured after it would mean nothing.
struct Setup {
  fs::path dir;
  fs::path file;
  fs::path sparse;
  std::unique_ptr<q::MediaServer> server;

  Setup() {
    dir = fs::temp_directory_path() / ("bench-media-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = dir / "film.mp4";
    std::string block(1 << 20, '\0');
    std::mt19937 rng(1);
    for (auto& c : block) c = static_cast<char>(rng());
    int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // Writes the same random 1 MiB block 256 times. kFileSize has to stay a multiple of the block,
    // or the file would end up longer than the constant.
    for (std::int64_t done = 0; done < kFileSize; done += static_cast<std::int64_t>(block.size()))
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) std::abort();
    ::close(fd);
    sparse = dir / "sparse.mkv";
    fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    // Extending the empty file leaves a hole, so the 6,000,000,000 bytes take almost no disk space
    // and no time to write.
    if (::ftruncate(fd, 6'000'000'000LL) != 0) std::abort();
    ::close(fd);
    q::MediaServerOptions o;
    o.preferredPort = 0;
    o.projectsRoot = dir;
    server = std::make_unique<q::MediaServer>(o);
    if (server->start() == 0) std::abort();
  }
  ~Setup() {
    // The server goes first, so it is gone before the files it serves are deleted.
    server.reset();
    fs::remove_all(dir);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

// Fetches `url` (with an optional Range) and throws the body away; the bytes received.
std::int64_t fetch(const std::string& url, const std::string& range) {
  std::int64_t got = 0;
  q::HttpRequest r;
  r.url = url;
  r.timeout = 120s;
  if (!range.empty()) r.headers.emplace_back("Range", range);
  // Counts the bytes as they arrive instead of keeping them, so a 256 MiB download needs no buffer
  // of that size here.
  r.onBody = [&got](std::string_view b) {
    got += static_cast<std::int64_t>(b.size());
    return true;
  };
  auto resp = q::httpSend(r);
  if (!resp.ok() || (resp->status != 200 && resp->status != 206)) std::abort();
  return got;
}

// One thread per client, all joined before returning, which keeps the references they capture
// valid. The client number is captured by value because the loop changes it. Starting the threads
// is part of the measured time.
void runClients(int clients, const std::function<std::int64_t(int)>& work, std::atomic<std::int64_t>& total) {
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) ts.emplace_back([&, c] { total += work(c); });
  for (auto& t : ts) t.join();
}

void BM_WholeFile(benchmark::State& state) {
  auto& s = setup();
  const int clients = static_cast<int>(state.range(0));
  const std::string url = s.server->externalFileURL(s.file.string());
  std::atomic<std::int64_t> total{0};
  // The total runs over all iterations, as SetBytesProcessed expects: four clients add 1 GiB per
  // iteration.
  for (auto _ : state) runClients(clients, [&](int) { return fetch(url, ""); }, total);
  state.SetBytesProcessed(total.load());
  state.counters["clients"] = clients;
}

void rangeRounds(benchmark::State& state) {
  auto& s = setup();
  const int clients = static_cast<int>(state.range(0));
  const std::string url = s.server->externalFileURL(s.file.string());
  std::atomic<std::int64_t> total{0};
  std::atomic<std::int64_t> requests{0};
  int round = 0;
  for (auto _ : state) {
    ++round;
    runClients(
        clients,
        [&](int c) {
          // Each client gets its own seed in each round, the same from run to run: round 1 uses
          // 131 to 138 for eight clients, round 2 starts at 262.
          std::mt19937_64 rng(static_cast<std::uint64_t>(round * 131 + c));
          std::int64_t got = 0;
          for (int i = 0; i < kRangesPerClient; ++i) {
            // The offset stays below the file size less one range, so each request lies wholly
            // inside the file and returns a full 1 MiB.
            const std::int64_t at = static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(kFileSize - kRangeSize));
            // The end of an HTTP range is inclusive, hence the -1: offset 0 asks for bytes 0 to
            // 1048575.
            got += fetch(url, "bytes=" + std::to_string(at) + "-" + std::to_string(at + kRangeSize - 1));
            ++requests;
          }
          return got;
        },
        total);
  }
  state.SetBytesProcessed(total.load());
  state.counters["clients"] = clients;
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(requests.load()), benchmark::Counter::kIsRate);
}

void BM_Ranges(benchmark::State& state) { rangeRounds(state); }

// Readers of the whole file that hold their answers unfinished: a 4 KiB receive window, 512
// bytes taken every 2 s (a thread of their own); each has its answer's head before the clock runs.
class SlowReaders {
 public:
  // Returns only once each connection has its answer's head, so all the answers are under way
  // before the caller starts timing. The thread starts last, when fds_ no longer changes, so it
  // can read the list without a lock.
  SlowReaders(int port, const std::string& path, int count) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    for (int i = 0; i < count; ++i) {
      const int fd = q::testing::slowLoopbackClient(port, request);
      if (fd < 0) std::abort();
      fds_.push_back(fd);
    }
    char buf[512];
    for (int fd : fds_) {
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) std::abort();
        head.append(buf, static_cast<std::size_t>(n));
      }
    }
    trickle_ = std::thread([this] {
      char b[512];
      while (!stop_.load()) {
        // Without waiting, so a socket that has nothing to read doesn't hold up the others.
        for (int fd : fds_) (void)::recv(fd, b, sizeof b, MSG_DONTWAIT);
        // The 2 s pause is cut into 20 naps of 100 ms so the destructor waits for about one nap at
        // most.
        for (int i = 0; i < 20 && !stop_.load(); ++i) std::this_thread::sleep_for(100ms);
      }
    });
  }
  ~SlowReaders() {
    // Stop, join, then close: closing earlier could leave the thread reading from a descriptor
    // number already given to something else.
    stop_ = true;
    trickle_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread trickle_;
};

void BM_RangesBesideSlowReaders(benchmark::State& state) {
  auto& s = setup();
  const std::string url = s.server->externalFileURL(s.file.string());
  SlowReaders readers(s.server->port(), url.substr(url.find('/', 7)), 40);
  rangeRounds(state);
}

void BM_SeekBeyond4GiB(benchmark::State& state) {
  auto& s = setup();
  const std::string url = s.server->externalFileURL(s.sparse.string());
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    // Offsets run from 4.4 to just under 5.4 billion, above 2^32 = 4,294,967,296 and with room for
    // 64 KiB before the end of the file.
    const std::int64_t at = 4'400'000'000LL + static_cast<std::int64_t>(rng() % 1'000'000'000ULL);
    benchmark::DoNotOptimize(fetch(url, "bytes=" + std::to_string(at) + "-" + std::to_string(at + 65535)));
  }
}

}  // namespace

// The arguments are client counts. The transfers run on other threads, so wall time is used rather
// than the main thread's CPU time.
BENCHMARK(BM_WholeFile)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ranges)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RangesBesideSlowReaders)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SeekBeyond4GiB)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
