/*
 * Finds black bars and burnt-in subtitles by running ffmpeg on samples of a film and letting the
 * samples vote. For bars, five short cropdetect runs give crop rectangles, whose top and bottom
 * margins are voted on separately. For subtitles, small grey frames are scored row by row for
 * sharp bright edges, the scores are summed, and the strong rows in the lower half become a band
 * scaled to film rows. Runs go in parallel, each filling its own slot, and the results are read
 * after they have ended.
 */
#include "media/frame_detect.h"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <map>

#include "core/files.h"
#include "core/log.h"
#include "core/numbers.h"
#include "media/ffmpeg_paths.h"
#include "media/probe.h"
#include "media/run.h"
#include "media/tools.h"

namespace q {

using namespace std::chrono_literals;

namespace {

// Also sets the spacing: a film of 160 seconds is sampled every 2 seconds, from 0 to 158.
constexpr int kBandGrabs = 80;

std::size_t workersOf(const FrameDetectOptions& opt) { return opt.workers == 0 ? mediaWorkers() : opt.workers; }

}  // namespace

std::vector<double> blackBarMoments(double duration) {
  std::vector<double> out;
  // Each moment starts a two-second window, kept off the first second and, where possible, inside
  // the film. Five seconds give 1, 1.75, 2.5, 3 and 3.
  for (double f : {0.2, 0.35, 0.5, 0.65, 0.8}) {
    double t = std::max(1.0, f * duration);
    if (t + 2 > duration) t = std::max(1.0, duration - 2);
    out.push_back(t);
  }
  return out;
}

std::size_t neededBarVotes(std::size_t lines) {
  // The share is cut to a whole number: 104 lines need 20 votes, while 8 lines give 1 and are
  // raised to 3.
  return std::max<std::size_t>(3, static_cast<std::size_t>(0.2 * static_cast<double>(lines)));
}

int voteBarEdge(const std::vector<int>& values) {
  std::map<int, std::size_t> counts;
  // Grouping absorbs small jitter between frames: 137 counts as 136, and 138 as 140.
  for (int v : values) counts[(v + 2) / 4 * 4]++;
  const std::size_t need = neededBarVotes(values.size());
  int best = 0;
  bool found = false;
  for (const auto& [key, n] : counts) {
    // The largest height with enough votes wins, not the most frequent. With 60 votes for 136 and
    // 25 for 140, the need is 17 and the answer is 140.
    if (n >= need && (!found || key > best)) {
      best = key;
      found = true;
    }
  }
  return found ? best : 0;
}

std::pair<int, int> detectBlackBars(const std::string& path, double duration) {
  return detectBlackBars(path, duration, FrameDetectOptions{});
}

std::pair<int, int> detectBlackBars(const std::string& path, double duration, const FrameDetectOptions& opt) {
  if (duration <= 2) return {0, 0};
  const auto input = ffmpegInputPath(path);
  if (!input) return {0, 0};
  const auto [W, H] = getVideoDimensions(path);
  if (W <= 0 || H <= 0) return {0, 0};

  const std::vector<double> moments = blackBarMoments(duration);
  const std::string ffmpeg = findFFmpeg();
  // Each moment is its own run; they do not depend on each other, so they may go at once.
  std::vector<std::string> outputs(moments.size());
  // Not vector<bool>, whose packed bits could not be written from several threads at once.
  std::vector<char> taken(moments.size(), 0);
  parallelFor(moments.size(), workersOf(opt), [&](std::size_t k) {
    // With -ss before -i ffmpeg seeks in the input instead of decoding up to the moment.
    // cropdetect reports through the log, so the text is taken from the error output.
    auto r = runTool({ffmpeg, "-ss", formatFixed(moments[k], 2), "-i", input->arg, "-t", "2", "-vf", "cropdetect=20:2:1",
                      "-f", "null", "-"},
                     30s, nullptr, false, true);
    if (!r.ok()) return;
    taken[k] = 1;
    outputs[k] = std::move(r.err);
  });

  int samples = 0, frames = 0, valid = 0;
  std::vector<int> tops, bottoms;
  for (std::size_t k = 0; k < moments.size(); ++k) {
    if (!taken[k]) continue;
    ++samples;
    for (const auto& c : parseCropLines(outputs[k])) {
      ++frames;
      // A crop under half the picture comes more likely from a dark scene than from bars, and
      // would vote for huge ones.
      if (c.h < H / 2 || c.w < W / 2) continue;
      tops.push_back(c.y);
      // For 1080 rows, crop=1920:800:0:140 leaves 140 above and 1080 - 140 - 800 = 140 below.
      bottoms.push_back(H - c.y - c.h);
      ++valid;
    }
  }
  if (valid == 0) return {0, 0};
  int top = voteBarEdge(tops);
  int bottom = voteBarEdge(bottoms);
  if (top < 2) top = 0;
  if (bottom < 2) bottom = 0;
  logRaw("[detectBlackBars] " + baseName(path) + ": origH=" + std::to_string(H) + " samples=" +
         std::to_string(samples) + "/" + std::to_string(moments.size()) + " frames=" + std::to_string(frames) +
         " valid=" + std::to_string(valid) + " → top=" + std::to_string(top) + " bottom=" + std::to_string(bottom));
  return {top, bottom};
}

void scoreBandFrame(const unsigned char* px, int rows, std::vector<std::int64_t>& scores) {
  const int w = kBandFrameWidth;
  // The outermost rows and columns are left out because each pixel is compared with four
  // neighbours. `scores` must already hold `rows` entries.
  for (int y = 1; y + 1 < rows; ++y) {
    std::int64_t n = 0;
    const unsigned char* row = px + static_cast<std::size_t>(y) * w;
    for (int x = 1; x < w - 1; ++x) {
      const int v = row[x];
      if (v <= 160) continue;
      // Counts a bright pixel once if it stands out from at least one neighbour: 200 beside 150
      // counts, 200 beside 170 does not. Flat bright areas therefore score only along their edges.
      if (v - row[x - 1] > 32 || v - row[x + 1] > 32 || v - row[x - w] > 32 || v - row[x + w] > 32) ++n;
    }
    scores[static_cast<std::size_t>(y)] += n;
  }
}

SubtitleBand bandFromScores(const std::vector<std::int64_t>& scores, int sampled, int filmHeight) {
  SubtitleBand out;
  const int R = static_cast<int>(scores.size());
  // Also keeps R above 0 for the division below, since scoreBandFrames returns an empty list only
  // when it sampled nothing.
  if (sampled < 6) {
    out.report = "采样帧数不足 sampled=" + std::to_string(sampled) + " frameH=" + std::to_string(R);
    return out;
  }
  std::int64_t peak = 0;
  for (auto s : scores) peak = std::max(peak, s);
  std::vector<std::int64_t> sorted = scores;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.empty() ? 0.0 : static_cast<double>(sorted[static_cast<std::size_t>(R / 2)]);
  const double dpeak = static_cast<double>(peak);
  // The peak must stand out from an ordinary row: with a median of 100 a peak of 300 passes, with
  // 130 it would need 325.
  if (!(peak >= 40 && dpeak >= median * 2.5)) {
    out.report = "文本特征不明显 peak=" + std::to_string(peak) + " median=" + formatFixed(median, 0) +
                 "（要求 peak≥max(40, median*2.5)）";
    return out;
  }
  // Peak 300 and median 100 give max(90, 150) = 150; in a quieter picture with peak 400 and median
  // 20 the peak decides, with 120.
  const double threshold = std::max(0.3 * dpeak, 1.5 * median);
  std::vector<int> candidates;
  for (int y = 0; y < R; ++y) {
    if (static_cast<double>(scores[static_cast<std::size_t>(y)]) >= threshold) candidates.push_back(y);
  }
  struct Band {
    int top, bottom;
  };
  std::vector<Band> bands;
  for (int y : candidates) {
    // One weak row does not split a band: 70, 71 and 73 stay together, while 76 starts a new one.
    if (!bands.empty() && y - bands.back().bottom <= 2) {
      bands.back().bottom = y;
    } else {
      bands.push_back({y, y});
    }
  }
  std::vector<Band> lower;
  for (const auto& b : bands) {
    // Judged by its last row, so a band may begin in the upper half.
    if (b.bottom >= R / 2) lower.push_back(b);
  }
  if (lower.empty()) {
    out.report = "候选带均位于上半部（frameH=" + std::to_string(R) + "）";
    return out;
  }
  // The lower bands are merged into one span, gaps included, so subtitles of two lines give one
  // band.
  int bandTop = lower.front().top, bandBottom = lower.front().bottom;
  for (const auto& b : lower) {
    bandTop = std::min(bandTop, b.top);
    bandBottom = std::max(bandBottom, b.bottom);
  }
  // With 90 sampled rows and a film height of 1080 the factor is 12, so rows 70 to 80 become 840
  // to 960.
  const double s = static_cast<double>(filmHeight) / R;
  const int top = std::max(0, static_cast<int>(bandTop * s));
  const int bottom = std::min(filmHeight, static_cast<int>(bandBottom * s));
  if (bottom - top < 2) {
    out.report = "字幕带过窄 top=" + std::to_string(top) + " bottom=" + std::to_string(bottom);
    return out;
  }
  // Set only here, so the earlier returns leave both at 0, which means no band.
  out.top = top;
  out.bottom = bottom;
  out.report = "sampled=" + std::to_string(sampled) + "/" + std::to_string(kBandGrabs) + " h=" + std::to_string(R) +
               " peak=" + std::to_string(peak) + " median=" + formatFixed(median, 0) + " → band=(" +
               std::to_string(bandTop) + "," + std::to_string(bandBottom) + ") raw=(" + std::to_string(top) + "," +
               std::to_string(bottom) + ")";
  return out;
}

std::string grabBandFrame(const std::string& path, double seconds) {
  const auto input = ffmpegInputPath(path);
  if (!input) return "";
  // The height follows the aspect ratio, rounded to an even number. Grey takes one byte a pixel,
  // so a 1920x1080 film gives 160 x 90 = 14400 bytes.
  auto r = runTool({findFFmpeg(), "-threads", "1", "-ss", formatFixed(seconds, 2), "-i", input->arg, "-filter_threads",
                    "1", "-frames:v", "1", "-vf", "scale=" + std::to_string(kBandFrameWidth) + ":-2,format=gray", "-f",
                    "rawvideo", "-pix_fmt", "gray", "-"},
                   20s, nullptr, true, false);
  return r.ok() ? std::move(r.out) : std::string();
}

std::vector<std::string> grabBandFrames(const std::string& path, double duration, std::size_t workers) {
  std::vector<std::string> frames(kBandGrabs);
  // The grabs are independent single-frame runs; going at once changes nothing but the wait.
  parallelFor(kBandGrabs, workers, [&](std::size_t j) {
    frames[j] = grabBandFrame(path, duration / kBandGrabs * static_cast<double>(j));
  });
  return frames;
}

std::pair<std::vector<std::int64_t>, int> scoreBandFrames(const std::vector<std::string>& frames) {
  std::vector<std::int64_t> scores;
  int rows = 0, sampled = 0;
  for (const auto& f : frames) {
    // Drops failed grabs and output that does not end on a whole row.
    if (f.empty() || f.size() % kBandFrameWidth != 0) continue;
    const int r = static_cast<int>(f.size() / kBandFrameWidth);
    if (rows == 0) {
      rows = r;
      scores.assign(static_cast<std::size_t>(rows), 0);
    } else if (r != rows) {
      // Scores are summed by row number, so a frame of another height cannot be added.
      continue;
    }
    scoreBandFrame(reinterpret_cast<const unsigned char*>(f.data()), rows, scores);
    ++sampled;
  }
  return {std::move(scores), sampled};
}

SubtitleBand detectHardSubtitle(const std::string& path, int filmHeight, double duration) {
  return detectHardSubtitle(path, filmHeight, duration, FrameDetectOptions{});
}

SubtitleBand detectHardSubtitle(const std::string& path, int filmHeight, double duration,
                                const FrameDetectOptions& opt) {
  SubtitleBand out;
  // The film is opened here to learn why it cannot be read; each grab then opens the path again
  // for itself.
  if (duration <= 3 || filmHeight < 1) {
    out.report = "跳过（无ffmpeg/时长过短/无原始高度）";
  } else if (auto film = filmInput(path, "视频文件不存在或不是普通文件: " + path); !film.ok()) {
    out.report = film.error().message();
  } else {
    // The cap holds even when the options ask for more workers.
    auto frames = grabBandFrames(path, duration, std::min(workersOf(opt), kBandGrabRuns));
    auto [scores, sampled] = scoreBandFrames(frames);
    out = bandFromScores(scores, sampled, filmHeight);
  }
  logRaw("[detectHardSubtitle] " + baseName(path) + ": " + out.report);
  return out;
}

}  // namespace q
