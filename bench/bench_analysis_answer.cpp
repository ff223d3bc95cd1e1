// The search for the analysis object in an answer: a 200 KB answer with no scene list, wrapped in
// N levels under a preferred key (the answer that took 23 s at 12 levels), against one plain walk
// of every value of the same answer. The search should stay within a small factor of the walk at
// every depth.
#include <benchmark/benchmark.h>

#include <string>

#include "analysis/result_parse.h"
#include "core/json.h"

using namespace q;

namespace {

json nestedAnswer(int levels) {
  json bottom = json::object();
  json items = json::array();
  for (int i = 0; items.dump().size() < 200 * 1024; ++i) {
    json row = json::object();
    row["id"] = i;
    row["note"] = "row " + std::to_string(i);
    for (int k = 0; k < 50; ++k) row["v" + std::to_string(k)] = k * i;
    items.push_back(std::move(row));
  }
  bottom["items"] = std::move(items);
  json v = std::move(bottom);
  for (int i = 0; i < levels; ++i) {
    json outer = json::object();
    outer["data"] = std::move(v);
    outer["meta"] = "level";
    v = std::move(outer);
  }
  return v;
}

std::size_t walk(const json& v) {
  std::size_t n = 1;
  if (v.is_structured())
    for (const auto& m : v) n += walk(m);
  return n;
}

void BM_AnswerSearch(benchmark::State& state) {
  const json answer = nestedAnswer(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(findAnalysisPayload(answer, 0));
}
BENCHMARK(BM_AnswerSearch)->Arg(4)->Arg(8)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond);

void BM_PlainWalk(benchmark::State& state) {
  const json answer = nestedAnswer(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(walk(answer));
}
BENCHMARK(BM_PlainWalk)->Arg(4)->Arg(8)->Arg(10)->Arg(12)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
