// Films the benchmarks share, generated with ffmpeg into the bench tree's fixture folder the first
// time a benchmark asks for one (a later run reuses it).
#pragma once

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/process.h"

namespace q::bench {

// Makes `name` in QUIMBREL_BENCH_FIXTURES with ffmpeg's `args` (the output path is appended).
inline std::string benchFilm(const std::string& name, const std::vector<std::string>& args) {
  const std::filesystem::path dir = QUIMBREL_BENCH_FIXTURES;
  const std::filesystem::path out = dir / name;
  if (std::filesystem::exists(out)) return out.string();
  std::filesystem::create_directories(dir);
  std::cerr << "[bench] generating " << out << " (once)\n";
  const std::filesystem::path part = dir / (name + ".part.mp4");
  ProcessOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.push_back(part.string());
  o.timeout = std::chrono::minutes(30);
  auto r = runProcess(o);
  if (!r.ok()) {
    std::cerr << "[bench] fixture failed: " << r.describe() << "\n" << r.err << "\n";
    std::exit(1);
  }
  std::filesystem::rename(part, out);
  return out.string();
}

// 600 s of 1920 x 1080 at 10 fps: moving test pictures with a subtitle line at the bottom and a
// picture change every 40 s.
inline const std::string& film1080() {
  static const std::string path = benchFilm(
      "film1080_600s.mp4",
      {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=10:d=600", "-vf",
       "hue=h='360*floor(t/40)/15',drawbox=x=0:y=900:w=iw:h=80:color=black@0.6:t=fill,"
       "drawtext=text='subtitle line %{eif\\:floor(t/4)\\:d}':fontcolor=white:fontsize=48:x=(w-text_w)/2:y=910",
       "-c:v", "libx264", "-preset", "veryfast", "-crf", "30", "-g", "250", "-pix_fmt", "yuv420p"});
  return path;
}

}  // namespace q::bench
