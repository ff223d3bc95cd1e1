/*
 * Keeps one shared set of limits, built on first use and returned by reference; a reset overwrites
 * that same object, so references stay valid.
 */
#include "analysis/limits.h"

#include <mutex>
#include <random>

namespace q {

namespace {

AnalysisLimits defaults() {
  AnalysisLimits l;
  l.sleep = [](const ContextPtr& ctx, std::chrono::milliseconds d) { return sleepFor(ctx, d); };
  l.jitterMs = [] {
    // The process's general generator, seeded at random once.
    static std::mutex mu;
    static std::mt19937 gen{std::random_device{}()};
    // Drawing a number changes the generator, so threads take turns.
    std::lock_guard<std::mutex> lk(mu);
    return std::uniform_int_distribution<int>(0, 3999)(gen);
  };
  return l;
}

}  // namespace

AnalysisLimits& analysisLimits() {
  static AnalysisLimits l = defaults();
  return l;
}

void resetAnalysisLimits() { analysisLimits() = defaults(); }

}  // namespace q
