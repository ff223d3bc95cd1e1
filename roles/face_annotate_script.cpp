// The pure parts of face annotation: the role library, matching, the ffmpeg command lines and the
// render's filter graph with its commands.
#include <algorithm>
#include <map>

#include "core/numbers.h"
#include "media/ffmpeg_paths.h"
#include "platform/fonts.h"
#include "roles/embeddings.h"
#include "roles/face_annotate.h"

namespace q {

namespace {

std::string f4(double v) { return formatFixed(v, 4); }

// a+b+... as a balanced tree of short sums: ffmpeg's expression parser refuses a flat sum of
// about a hundred terms.
std::string balancedSum(const std::vector<std::string>& terms, std::size_t from, std::size_t to) {
  if (to - from <= 8) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (i == from ? "" : "+") + terms[i];
    return out;
  }
  const std::size_t mid = from + (to - from) / 2;
  return "(" + balancedSum(terms, from, mid) + ")+(" + balancedSum(terms, mid, to) + ")";
}
std::string balancedSum(const std::vector<std::string>& terms) { return balancedSum(terms, 0, terms.size()); }

}  // namespace

FaceAnnotateLimits& faceAnnotateLimits() {
  static FaceAnnotateLimits limits;
  return limits;
}

std::vector<libVec> buildRoleLibrary(const std::vector<RoleCluster>& roles, const std::vector<FaceEmbedding>& vectors) {
  std::map<std::string, std::string> codeOfFace;
  for (const auto& r : roles) {
    if (!r.Faces) continue;
    for (const auto& face : *r.Faces) codeOfFace[face] = r.RoleCode;
  }
  std::vector<libVec> lib;
  for (const auto& e : vectors) {
    auto it = codeOfFace.find(e.FileName);
    if (it == codeOfFace.end() || !isRoleCodeText(it->second) || !comparableVector(e.Embedding)) continue;
    lib.push_back(libVec{it->second, e.Embedding});
  }
  return lib;
}

std::optional<std::string> matchRoleCode(const std::vector<float>& face, const std::vector<libVec>& library) {
  if (!comparableVector(face)) return std::nullopt;
  // The best code by its best vector is the code of the best vector overall.
  const libVec* best = nullptr;
  float bestScore = 0;
  for (const auto& rec : library) {
    const float s = faceDot(face.data(), rec.vec.data(), face.size());
    if (s > bestScore) {
      bestScore = s;
      best = &rec;
    }
  }
  if (best == nullptr || !(bestScore >= kFaceMatchMinScore)) return std::nullopt;
  return best->code;
}

std::vector<std::string> annotationSampleArgs(const std::string& input, const std::string& framePattern,
                                              double start, double duration) {
  std::vector<std::string> a{"-y", "-hwaccel", "auto"};
  if (start > 0) a.insert(a.end(), {"-ss", formatFixed(start, 3)});
  if (duration > 0) a.insert(a.end(), {"-t", formatFixed(duration, 3)});
  a.insert(a.end(), {"-i", input, "-vf", "fps=1:start_time=0,scale=-1:" + std::to_string(kAnnotateFrameRows),
                     "-q:v", "5",
                     // A frame takes its ".jpg" name only once complete, so it can be examined
                     // while ffmpeg goes on writing the next ones.
                     "-atomic_writing", "1", framePattern});
  return a;
}

std::vector<std::string> annotationRenderArgs(const std::string& framePattern, const std::string& filterScript,
                                              const std::string& output) {
  return {"-y", "-framerate", "1", "-i", framePattern, "-filter_complex_script", filterScript, "-map", "[v]",
          "-r", "1", "-c:v", "libx264", "-preset", "veryfast", "-crf", "30", "-pix_fmt", "yuv420p", "-an", output};
}

std::string labelYExpression(const faceAnnotation& a, int frameHeight) {
  const double H = frameHeight;
  if (a.y1 >= kLabelAboveMinY1) return "main_h*" + f4(a.y1 / H) + "-th-6";
  return "main_h*" + f4(a.y2 / H) + "+6";
}

void sortForDrawing(std::vector<faceAnnotation>& annotations) {
  std::stable_sort(annotations.begin(), annotations.end(), [](const faceAnnotation& a, const faceAnnotation& b) {
    return a.frameIdx != b.frameIdx ? a.frameIdx < b.frameIdx : a.y1 < b.y1;
  });
}

AnnotationScripts buildAnnotationScripts(std::vector<faceAnnotation> annotations, int frameWidth, int frameHeight,
                                         const std::string& fontFamily, const std::string& commandFile) {
  sortForDrawing(annotations);
  const double W = frameWidth;
  const double H = frameHeight;

  // One box and one label filter per face slot (the most faces of any frame), the i-th face of a
  // frame in slot i, so faces are drawn in the same order as with a filter per label (which
  // costs about 2 MB of memory a label). Commands move the boxes at each frame time. A label's
  // position is an expression of the frame number, because every change of a drawn text's
  // options makes the filter load its font again; only a change of its text needs that.
  struct SlotText {
    std::string first;  // the text it starts with
    std::string code;   // the text drawn now
    std::vector<std::string> x, y;  // terms of the position expressions, one per frame
  };
  std::vector<SlotText> texts;
  std::vector<bool> enabled;
  AnnotationScripts out;
  std::string& cmds = out.commands;
  auto line = [&](int frame, const std::vector<std::string>& c) {
    if (c.empty()) return;
    cmds += std::to_string(frame);
    for (std::size_t n = 0; n < c.size(); ++n) cmds += (n == 0 ? " " : ", ") + c[n];
    cmds += ";\n";
  };
  auto disableFrom = [&](std::size_t first, std::vector<std::string>& c) {
    for (std::size_t s = first; s < enabled.size(); ++s) {
      if (!enabled[s]) continue;
      c.push_back("drawbox@b" + std::to_string(s) + " enable 0");
      c.push_back("drawtext@t" + std::to_string(s) + " enable 0");
      enabled[s] = false;
    }
  };

  std::size_t i = 0;
  int lastFrame = -1;
  while (i < annotations.size()) {
    const int k = annotations[i].frameIdx;
    std::size_t j = i;
    while (j < annotations.size() && annotations[j].frameIdx == k) ++j;
    const std::size_t used = j - i;
    if (lastFrame >= 0 && k > lastFrame + 1) {
      std::vector<std::string> off;
      disableFrom(0, off);
      line(lastFrame + 1, off);
    }
    if (texts.size() < used) {
      texts.resize(used);
      enabled.resize(used, false);
    }
    std::vector<std::string> c;
    const std::string n = std::to_string(k);
    for (std::size_t s = 0; s < used; ++s) {
      const faceAnnotation& a = annotations[i + s];
      const std::string x = f4(a.x1 / W), y = f4(a.y1 / H);
      const std::string w = f4(a.x2 / W - a.x1 / W), h = f4(a.y2 / H - a.y1 / H);
      const std::string box = "drawbox@b" + std::to_string(s);
      const std::string label = "drawtext@t" + std::to_string(s);
      c.push_back(box + " x 'iw*" + x + "'");
      c.push_back(box + " y 'ih*" + y + "'");
      c.push_back(box + " w 'iw*" + w + "'");
      c.push_back(box + " h 'ih*" + h + "'");
      SlotText& t = texts[s];
      t.x.push_back("eq(n," + n + ")*" + x);
      t.y.push_back("eq(n," + n + ")*(" + labelYExpression(a, frameHeight) + ")");
      // The code has passed isRoleCodeText: letters and digits only.
      if (t.code.empty()) {
        t.first = t.code = a.roleCode;
      } else if (t.code != a.roleCode) {
        c.push_back(label + " reinit text=" + a.roleCode);
        t.code = a.roleCode;
      }
      if (!enabled[s]) {
        c.push_back(box + " enable 1");
        c.push_back(label + " enable 1");
        enabled[s] = true;
      }
    }
    disableFrom(used, c);
    line(k, c);
    lastFrame = k;
    i = j;
  }
  if (lastFrame >= 0) {
    std::vector<std::string> off;
    disableFrom(0, off);
    line(lastFrame + 1, off);
  }

  out.slots = static_cast<int>(texts.size());
  std::string& f = out.filter;
  f = "[0:v]scale=-2:240";
  if (out.slots > 0) f += ",sendcmd=f=" + ffmpegFilterValue(commandFile);
  const std::string font = ffmpegFilterValue(fontFamily);
  for (int s = 0; s < out.slots; ++s) {
    const std::string n = std::to_string(s);
    const SlotText& t = texts[static_cast<std::size_t>(s)];
    f += ",drawbox@b" + n + "=color=white@0.95:t=2:enable=0";
    // The expressions are quoted: "," and ":" inside them stay theirs.
    f += ",drawtext@t" + n + "=font=" + font + ":expansion=none:text=" + t.first +
         ":x='min(main_w*(" + balancedSum(t.x) + "),main_w-tw-4)':y='" + balancedSum(t.y) +
         "':fontsize=20:fontcolor=white:box=1:boxcolor=black@0.65:boxborderw=4:enable=0";
  }
  f += "[v]";
  return out;
}

std::string annotationFontFamily() { return quimbrel::platform::pickFontFamily({"Noto Sans CJK SC"}); }

Status checkRenderedDuration(const Result<double>& measured, long frames) {
  if (!measured.ok()) return Error::wrap("读取标注视频时长失败: ", measured.error());
  const double d = *measured;
  const double want = static_cast<double>(frames);
  if (!(d >= want - kRenderDurationTolerance && d <= want + kRenderDurationTolerance)) {
    return Error("标注视频时长异常: " + formatFixed(d, 1) + " 秒（期望 " + std::to_string(frames) + " 秒），放弃标注");
  }
  return Status::OK();
}

}  // namespace q
