// The harness bridge over loopback: call round trips per second (one keep-alive client per
// benchmark thread) and events per second from native emit to a reader of the event stream.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/json.h"
#include "tests/harness/bridge_server.h"

using namespace q;

namespace {

struct Fixture {
  OperationRegistry reg;
  std::unique_ptr<harness::BridgeServer> server;
  int port = 0;
  Fixture() {
    reg.add("Echo", [](const std::string& s) { return s; });
    reg.add("GetList", [] {
      json a = json::array();
      for (int i = 0; i < 50; ++i) a.push_back({{"id", i}, {"title", "场景 " + std::to_string(i)}});
      return a;
    });
    server = std::make_unique<harness::BridgeServer>(reg);
    port = server->start();
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void callLoop(benchmark::State& state, const std::string& op, const std::string& body) {
  Fixture& f = fixture();
  httplib::Client cli("127.0.0.1", f.port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);  // as browsers do
  const httplib::Headers h{{"X-Bridge-Token", f.server->token()}};
  for (auto _ : state) {
    auto res = cli.Post(("/__bridge/call/" + op).c_str(), h, body, "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BridgeCallEcho(benchmark::State& state) { callLoop(state, "Echo", R"(["ping"])"); }
void BM_BridgeCallList50(benchmark::State& state) { callLoop(state, "GetList", "[]"); }

// Events per second: `batch` emits, timed until the stream reader has seen them all.
void BM_BridgeEventsToReader(benchmark::State& state) {
  Fixture& f = fixture();
  const int batch = static_cast<int>(state.range(0));
  std::atomic<long> seen{0};
  std::atomic<bool> stop{false}, open{false};
  httplib::Client cli("127.0.0.1", f.port);
  std::thread reader([&] {
    std::string carry;
    cli.Get(("/__bridge/events?token=" + f.server->token()).c_str(), [&](const char* data, size_t n) {
      open = true;  // the stream is registered before its first bytes go out
      carry.append(data, n);
      std::size_t pos;
      while ((pos = carry.find("\n\n")) != std::string::npos) {
        if (carry.compare(0, 6, "data: ") == 0) ++seen;
        carry.erase(0, pos + 2);
      }
      return !stop.load();
    });
  });
  while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const json payload{{"progress", 42.5}, {"message", "正在分析第 3 段"}, {"taskId", "abc"}};
  long target = 0;
  for (auto _ : state) {
    target += batch;
    for (int i = 0; i < batch; ++i) f.server->events()->emit("progress", payload);
    while (seen.load() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(target);
  stop = true;
  f.server->events()->emit("bye", nullptr);  // wakes the reader so it can stop
  reader.join();
}

}  // namespace

BENCHMARK(BM_BridgeCallEcho)->UseRealTime();
BENCHMARK(BM_BridgeCallEcho)->Threads(4)->UseRealTime();
BENCHMARK(BM_BridgeCallList50)->UseRealTime();
BENCHMARK(BM_BridgeEventsToReader)->Arg(1)->Arg(100)->UseRealTime();

BENCHMARK_MAIN();
