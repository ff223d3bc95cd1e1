/*
 * Turns boxes given as fractions of the frame into an ffmpeg filter graph: JSON text to regions,
 * regions to whole pixels inside the frame, pixels to filter stages. Decoding fails on the first
 * wrong type, while the pixel step silently drops a box it cannot use. There may thus be fewer
 * pixel boxes than regions, and the graph's labels follow the pixel boxes.
 */
#include "analysis/mosaic.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/numbers.h"

namespace q {

namespace {

// A product of a fraction and a frame size, as a whole number; clamped first so that a huge
// fraction cannot overflow the conversion.
std::int64_t truncProduct(double fraction, int size) {
  const double v = std::clamp(fraction * size, -1e12, 1e12);
  return static_cast<std::int64_t>(v);
}

// One axis: the box's offset and extent in pixels, or none when too small.
std::optional<std::pair<int, int>> axis(double at, double extent, int size) {
  std::int64_t len = std::max<std::int64_t>(truncProduct(extent, size), 4);
  std::int64_t off = std::max<std::int64_t>(truncProduct(at, size), 0);
  // A box that runs over the far edge is shortened: at 0.75 with extent 0.5 in 1000 pixels, 750 +
  // 500 passes the edge and the extent becomes 250.
  if (off + len > size) len = size - off;
  // The extent was raised to at least 4 above, so a box gets here with less only when the edge cut
  // it, or when it starts at or past the edge.
  if (len <= 3) return std::nullopt;
  // The kept numbers go through the fractions once more, the way the boxes were always sized.
  const int o = static_cast<int>(truncProduct(static_cast<double>(off) / size, size));
  const int l = static_cast<int>(truncProduct(static_cast<double>(len) / size, size));
  return std::make_pair(o, l);
}

// A missing or null field counts as success and leaves the default in place; only a wrong type
// fails.
bool numberOrNull(const json& obj, const char* key, double& out, std::string& err) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_number()) {
    err = std::string("json: cannot unmarshal ") + it->type_name() + " into field " + key + " of type number";
    return false;
  }
  out = it->get<double>();
  return true;
}

}  // namespace

Result<std::vector<MosaicRegion>> decodeMosaicRegions(const std::string& text) {
  std::string perr;
  auto v = parseJson(text, &perr);
  if (!v) return Error(perr.empty() ? "unexpected end of JSON input" : perr);
  std::vector<MosaicRegion> out;
  if (v->is_null()) return out;
  if (!v->is_array())
    return Error(std::string("json: cannot unmarshal ") + v->type_name() + " into a list of boxes");
  for (const auto& e : *v) {
    MosaicRegion r;
    if (e.is_null()) {
      // A null entry becomes a box of default values, so the list keeps its length and order.
      out.push_back(r);
      continue;
    }
    if (!e.is_object())
      return Error(std::string("json: cannot unmarshal ") + e.type_name() + " into a box");
    std::string err;
    if (!numberOrNull(e, "x", r.x, err) || !numberOrNull(e, "y", r.y, err) || !numberOrNull(e, "w", r.w, err) ||
        !numberOrNull(e, "h", r.h, err) || !numberOrNull(e, "start_sec", r.startSec, err) ||
        !numberOrNull(e, "end_sec", r.endSec, err))
      return Error(err);
    if (auto m = e.find("mode"); m != e.end() && !m->is_null()) {
      if (!m->is_string()) return Error("json: cannot unmarshal into field mode of type string");
      r.mode = m->get<std::string>();
    }
    if (auto s = e.find("scene_local_index"); s != e.end() && !s->is_null()) {
      if (!s->is_number_integer())
        return Error("json: cannot unmarshal into field scene_local_index of type integer");
      r.sceneLocalIndex = s->get<int>();
    }
    out.push_back(std::move(r));
  }
  return out;
}

json mosaicRegionJson(const MosaicRegion& r) {
  json j = {{"x", r.x}, {"y", r.y}, {"w", r.w}, {"h", r.h}, {"start_sec", r.startSec}, {"end_sec", r.endSec}};
  if (!r.mode.empty()) j["mode"] = r.mode;
  if (r.sceneLocalIndex) j["scene_local_index"] = *r.sceneLocalIndex;
  return j;
}

std::vector<PixelBox> mosaicPixelBoxes(const std::vector<MosaicRegion>& regions, int frameWidth, int frameHeight) {
  std::vector<PixelBox> out;
  if (frameWidth <= 0 || frameHeight <= 0) return out;
  for (const auto& r : regions) {
    const double fields[] = {r.x, r.y, r.w, r.h, r.startSec, r.endSec};
    // Infinite or undefined numbers have no pixel position and no usable time in the filter text.
    if (!std::all_of(std::begin(fields), std::end(fields), [](double f) { return std::isfinite(f); })) continue;
    auto hx = axis(r.x, r.w, frameWidth);
    if (!hx) continue;
    auto vy = axis(r.y, r.h, frameHeight);
    if (!vy) continue;
    out.push_back({hx->first, vy->first, hx->second, vy->second, r.startSec, r.endSec});
  }
  return out;
}

// Needs at least one box, as the output label [baseN] exists only then. The picture is split into
// n + 1 copies: s0 is the background and each other copy gives one box its crop.
std::string mosaicFilterGraph(const std::vector<PixelBox>& boxes) {
  const std::size_t n = boxes.size();
  std::string g = "[0:v]split=" + std::to_string(n + 1);
  for (std::size_t i = 0; i <= n; ++i) g += "[s" + std::to_string(i) + "]";
  for (std::size_t k = 0; k < n; ++k) {
    const PixelBox& b = boxes[k];
    const std::string i = std::to_string(k + 1);
    const std::string w = std::to_string(b.width), h = std::to_string(b.height);
    const std::string l = std::to_string(b.left), t = std::to_string(b.top);
    // Shrinking by 20 and enlarging with the nearest pixel makes the blocks: a 200x100 box goes to
    // 10x5 and back. The minimum of 2 keeps small boxes from reaching a size of 0.
    g += ";[s" + i + "]crop=" + w + ":" + h + ":" + l + ":" + t + ",scale=" + std::to_string(std::max(2, b.width / 20)) +
         ":" + std::to_string(std::max(2, b.height / 20)) + ",scale=" + w + ":" + h + ":flags=neighbor,setsar=1[m" +
         i + "]";
    // Each overlay is laid on the result of the one before, so later boxes cover earlier ones
    // where they overlap.
    const std::string base = k == 0 ? "[s0]" : "[base" + std::to_string(k) + "]";
    g += ";" + base + "[m" + i + "]overlay=" + l + ":" + t + ":enable='between(t," + formatFixed(b.start, 3) + "," +
         formatFixed(b.end, 3) + ")'[base" + i + "]";
  }
  return g;
}

}  // namespace q
