// Tool downloads against the bare tools, on the same loopback server and file in one run:
// DownloadBinFiles of 256 MiB vs `curl -s -o` (throughput and resident-memory growth), and
// CheckBinAssets over 1 GiB of present files vs `openssl dgst -sha256` of the same files.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "core/sha256.h"
#include "library/downloads.h"
#include "library/settings.h"
#include "platform/window_context.h"
#include "shell/app.h"
#include "shell/config.h"
#include "tests/fakes/backend/fake_backend.h"
#include "tests/fakes/backend/library_routes.h"

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kDownload = 256LL << 20;
constexpr std::int64_t kPresentFile = 256LL << 20;
constexpr int kPresentFiles = 4;

long statusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return 0;
}

// The peak resident size is reset so the next reading is the peak of what follows.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Setup {
  fs::path dir;
  q::fake::FakeBackend fb;
  q::App app;
  std::string url;
  std::string sha;
  q::json presentManifest = q::json::array();
  std::vector<std::string> presentFiles;

  Setup() {
    dir = fs::temp_directory_path() / ("bench-downloads-" + std::to_string(::getpid()));
    fs::create_directories(dir / "bin");
    q::setAppDirOverride(dir);
    q::librarySettings().allowLoopbackHttp = true;
    if (fb.start() <= 0) std::abort();
    q::SetApiBase(fb.url());
    auto wc = std::make_shared<q::WindowContext>();
    wc->events = std::make_shared<q::NullSink>();
    app.setWindowContext(wc);
    url = fb.url() + "/files/big?size=" + std::to_string(kDownload);
    // The digest of the served file, from a copy fetched by curl.
    runCurl(dir / "reference");
    sha = *q::sha256File((dir / "reference").string());
    fs::remove(dir / "reference");
    // Present files for the check: the manifest names them with their digests.
    std::string block(1 << 20, '\0');
    for (int i = 0; i < kPresentFiles; ++i) {
      const std::string name = "present" + std::to_string(i) + ".bin";
      const fs::path p = dir / "bin" / name;
      std::ofstream out(p, std::ios::binary);
      for (std::int64_t done = 0; done < kPresentFile; done += static_cast<std::int64_t>(block.size())) {
        for (std::size_t k = 0; k < block.size(); k += 64) block[k] = static_cast<char>(done + k + i);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
      out.close();
      presentFiles.push_back(p.string());
      presentManifest.push_back({{"filename", name}, {"fileSize", kPresentFile}, {"sha256", *q::sha256File(p.string())},
                                 {"downloadUrl", fb.url() + "/files/" + name}, {"componentType", ""}});
    }
    fb.on("GET", "/desktop/assets/manifest",
          q::fake::Reply::envelope({{"version", "1"}, {"title", "bench"}, {"files", presentManifest}}));
  }
  void runCurl(const fs::path& out) const {
    q::ProcessOptions o;
    o.argv = {"curl", "-s", "-o", out.string(), url};
    if (!q::runProcess(o).ok()) std::abort();
  }
  ~Setup() {
    fb.stop();
    fs::remove_all(dir);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

double seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One download by DownloadBinFiles and one by curl in each round, alternating, so that both see
// the same load; each starts without its file, as curl's own run does.
void BM_DownloadVsCurl(benchmark::State& state) {
  auto& s = setup();
  const std::string files = q::json::array({{{"filename", "big.bin"}, {"fileSize", kDownload}, {"sha256", s.sha},
                                             {"downloadUrl", s.url}}}).dump();
  double ours = 0, curl = 0;
  long growth = 0;
  for (auto _ : state) {
    fs::remove(s.dir / "bin" / "big.bin");
    fs::remove(s.dir / "curl.bin");
    resetPeak();
    const long before = statusKiB("VmRSS:");
    ours += seconds([&] {
      auto r = q::parseJson(q::DownloadBinFiles(s.app, files));
      if (!r || !(*r)["success"].get<bool>()) state.SkipWithError("download failed");
    });
    growth = std::max(growth, statusKiB("VmHWM:") - before);
    curl += seconds([&] { s.runCurl(s.dir / "curl.bin"); });
  }
  const double mib = static_cast<double>(kDownload) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["ours_MiBps"] = mib / ours;
  state.counters["curl_MiBps"] = mib / curl;
  state.counters["ours_vs_curl"] = curl / ours;
  state.counters["rss_growth_MiB"] = static_cast<double>(growth) / 1024.0;
}

// CheckBinAssets over the present files against openssl's digest of the same files, alternating.
void BM_CheckVsOpenssl(benchmark::State& state) {
  auto& s = setup();
  double ours = 0, openssl = 0;
  for (auto _ : state) {
    ours += seconds([&] {
      auto r = q::parseJson(q::CheckBinAssets(""));
      if (!r || (*r)["fileCount"] != 0) state.SkipWithError("check failed");
    });
    openssl += seconds([&] {
      q::ProcessOptions o;
      o.argv = {"openssl", "dgst", "-sha256"};
      o.argv.insert(o.argv.end(), s.presentFiles.begin(), s.presentFiles.end());
      if (!q::runProcess(o).ok()) state.SkipWithError("openssl failed");
    });
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["openssl_s"] = openssl / static_cast<double>(state.iterations());
  state.counters["ours_vs_openssl_time"] = ours / openssl;
}

BENCHMARK(BM_DownloadVsCurl)->Iterations(6)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckVsOpenssl)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
