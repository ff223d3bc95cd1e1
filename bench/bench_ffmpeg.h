// One ffmpeg run for a benchmark's fixtures: any failure ends the benchmark program.
#pragma once

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "core/process.h"

namespace q::bench {

inline void ffmpegOrExit(const std::vector<std::string>& args, const char* tag) {
  ProcessOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  auto r = runProcess(o);
  if (!r.ok()) {
    std::cerr << "[" << tag << "] ffmpeg failed: " << r.err << "\n";
    std::exit(1);
  }
}

}  // namespace q::bench
