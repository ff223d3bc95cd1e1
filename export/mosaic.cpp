/*
 * Turns boxes given as fractions of the frame into ffmpeg filter-graph text. Regions read from
 * JSON become whole-pixel boxes clipped to the frame, and those left too small are dropped. The
 * survivors are chained: the picture that comes out of one box is the background of the next, so a
 * later box lies over an earlier one. An empty string means there is nothing to lay, and the
 * whole-graph builder passes that on without adding its own filters.
 */
#include "export/mosaic.h"

#include <algorithm>
#include <cstdint>

#include "core/numbers.h"
#include "media/ffmpeg_paths.h"

namespace q {

namespace {

struct pixelRegion {
  std::int64_t px = 0, py = 0, pw = 0, ph = 0;
  double start = 0, end = 0;
  std::string mode;
};

// x * size truncated toward zero. A huge or non-finite fraction would overflow the conversion,
// so the product is clamped in double first; any value past the frame behaves the same.
std::int64_t toPixels(double fraction, int size) {
  double v = fraction * static_cast<double>(size);
  // Only NaN differs from itself; clamp would let it through to an undefined integer conversion.
  if (!(v == v)) return 0;
  constexpr double kLimit = 1e15;
  v = std::clamp(v, -kLimit, kLimit);
  return static_cast<std::int64_t>(v);
}

// An unnamed mode means pixelation; an unknown name also ends there, in the last branch of the
// chain builder.
std::string settledMode(const std::string& mode) {
  std::string m = trimCopy(mode);
  return m.empty() ? "mosaic" : m;
}

std::string n(std::int64_t v) { return std::to_string(v); }

// `o` must be an object. Numeric text such as "0.5" is not a number and reads as 0.
double numberOr0(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

std::vector<MosaicRegion> mosaicRegionsFromJson(const json& list) {
  std::vector<MosaicRegion> out;
  if (!list.is_array()) return out;
  for (const auto& o : list) {
    if (!o.is_object()) continue;
    MosaicRegion r;
    r.x = numberOr0(o, "x");
    r.y = numberOr0(o, "y");
    r.w = numberOr0(o, "w");
    r.h = numberOr0(o, "h");
    r.startSec = numberOr0(o, "start_sec");
    r.endSec = numberOr0(o, "end_sec");
    auto m = o.find("mode");
    if (m != o.end() && m->is_string()) r.mode = m->get<std::string>();
    auto s = o.find("scene_local_index");
    if (s != o.end() && s->is_number_integer()) r.sceneLocalIndex = static_cast<int>(s->get<std::int64_t>());
    out.push_back(std::move(r));
  }
  return out;
}

std::string buildMosaicFilterChain(const std::string& inputLabel, const std::string& outputLabel,
                                   const std::vector<MosaicRegion>& regions, int W, int H) {
  if (W <= 0 || H <= 0) return "";
  std::vector<pixelRegion> boxes;
  for (const auto& r : regions) {
    pixelRegion b;
    b.px = toPixels(r.x, W);
    b.py = toPixels(r.y, H);
    // The 4-pixel minimum is applied before clipping: a width of 0.001 on a 1920 frame gives 1 and
    // is raised to 4.
    b.pw = std::max<std::int64_t>(4, toPixels(r.w, W));
    b.ph = std::max<std::int64_t>(4, toPixels(r.h, H));
    // A negative origin moves to the edge without shortening the box: x = -0.1 and w = 0.25 on a
    // width of 1000 cover pixels 0 to 250.
    b.px = std::max<std::int64_t>(0, b.px);
    b.py = std::max<std::int64_t>(0, b.py);
    if (b.px + b.pw > W) b.pw = W - b.px;
    if (b.py + b.ph > H) b.ph = H - b.py;
    // Clipping can leave a sliver, or a negative size when the origin lies past the frame. With W
    // = 1000, px = 998 leaves 2 pixels and the box is dropped.
    if (b.pw < 4 || b.ph < 4) continue;
    b.start = r.startSec;
    b.end = r.endSec;
    b.mode = settledMode(r.mode);
    boxes.push_back(std::move(b));
  }
  if (boxes.empty()) return "";
  int k = 0;
  // Black boxes need no copy of the picture, so the split has one output for the background and
  // one per remaining box; an output left unconnected would break the graph.
  for (const auto& b : boxes) k += b.mode != "block";
  std::string head = inputLabel + "split=" + std::to_string(k + 1);
  for (int i = 0; i <= k; ++i) head += "[s" + std::to_string(i) + "]";
  std::vector<std::string> pieces;
  std::string prev = "[s0]";
  int nb = 0;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const pixelRegion& b = boxes[i];
    const std::string base = "[base" + std::to_string(i + 1) + "]";
    const std::string window = "enable='between(t," + f3(b.start) + "," + f3(b.end) + ")'";
    if (b.mode == "block") {
      pieces.push_back(prev + "drawbox=x=" + n(b.px) + ":y=" + n(b.py) + ":w=" + n(b.pw) + ":h=" + n(b.ph) +
                       ":color=black@1:t=fill:" + window + base);
    } else {
      // Counts cropping boxes apart from `i`, so that the labels match the split's outputs even
      // with black boxes in between.
      ++nb;
      const std::string src = "[s" + std::to_string(nb) + "]", hidden = "[m" + std::to_string(nb) + "]";
      const std::string crop = src + "crop=" + n(b.pw) + ":" + n(b.ph) + ":" + n(b.px) + ":" + n(b.py);
      if (b.mode == "grayscale") {
        pieces.push_back(crop + ",hue=s=0,setsar=1" + hidden);
      } else {
        // Shrinking to a twentieth and enlarging with nearest neighbour makes the blocks: 200x100
        // goes to 10x5 and back, giving 20-pixel squares. The floor of 2 keeps small boxes from
        // asking for size 0, which scale reads as the input size.
        pieces.push_back(crop + ",scale=" + n(std::max<std::int64_t>(2, b.pw / 20)) + ":" +
                         n(std::max<std::int64_t>(2, b.ph / 20)) + ",scale=" + n(b.pw) + ":" + n(b.ph) +
                         ":flags=neighbor,setsar=1" + hidden);
      }
      pieces.push_back(prev + hidden + "overlay=" + n(b.px) + ":" + n(b.py) + ":" + window + base);
    }
    prev = base;
  }
  std::string out = head + ";";
  for (std::size_t i = 0; i < pieces.size(); ++i) out += (i ? ";" : "") + pieces[i];
  // The closing copy only ties the last background to the label the caller asked for.
  return out + ";[base" + std::to_string(boxes.size()) + "]copy" + outputLabel;
}

std::string buildMosaicComplex(const std::vector<MosaicRegion>& regions, int frameWidth, int frameHeight,
                               const std::vector<std::string>& before, const std::vector<std::string>& after) {
  const std::string head = ffmpegFilterChain(before);
  const std::string chain =
      buildMosaicFilterChain(head.empty() ? "[0:v]" : "[msrc]", "[mchain]", regions, frameWidth, frameHeight);
  if (chain.empty()) return "";
  const std::string tail = ffmpegFilterChain(after);
  return (head.empty() ? "" : "[0:v]" + head + "[msrc];") + chain + ";[mchain]" + (tail.empty() ? "copy" : tail) +
         "[vout]";
}

}  // namespace q
