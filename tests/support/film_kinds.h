// The kinds of film users import that once gave wrong pictures or silent failures, each made by
// ffmpeg in the test's own folder when a test first asks for it (tiny, a few seconds at most).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/process.h"

namespace q::testing {

enum class FilmKind {
  Portrait,        // 180x320 upright, a line of text low in the picture, 4 s
  PortraitTurned,  // the same picture stored 320x180 with a rotation flag of 90 (shown 180x320)
  Anamorphic,      // 720x576 with a pixel aspect of 64:45 (shown 1024x576), 2 s
  OddSize,         // VP9, 319x239, 2 s
  Interlaced,      // 320x240, top field first, flagged interlaced, 2 s
  AudioOnly,       // an .mp4 with sound and no picture
  LateStart,       // a transport stream whose timestamps start past 10 s, one keyframe, 3 s
  OneFrame,        // a single picture (0.04 s)
  HalfSecond,      // 0.5 s
};

struct FilmKindInfo {
  FilmKind kind;
  const char* name;
  const char* file;
  int width, height;  // as shown, in the film's own pixels (turned by its flag); 0 for no picture
  int squareWidth;    // the shown width with square pixels
};

inline const std::vector<FilmKindInfo>& filmKinds() {
  static const std::vector<FilmKindInfo> kinds = {
      {FilmKind::Portrait, "portrait", "portrait.mp4", 180, 320, 180},
      {FilmKind::PortraitTurned, "portrait stored turned", "portrait_turned.mp4", 180, 320, 180},
      {FilmKind::Anamorphic, "anamorphic 64:45", "anamorphic.mp4", 720, 576, 1024},
      {FilmKind::OddSize, "odd size", "odd.webm", 319, 239, 319},
      {FilmKind::Interlaced, "interlaced", "interlaced.mp4", 320, 240, 320},
      {FilmKind::AudioOnly, "audio only", "sound.mp4", 0, 0, 0},
      {FilmKind::LateStart, "late start, one keyframe", "late.ts", 320, 240, 320},
      {FilmKind::OneFrame, "one frame", "oneframe.mp4", 320, 240, 320},
      {FilmKind::HalfSecond, "half a second", "half.mp4", 320, 240, 320},
  };
  return kinds;
}

inline const FilmKindInfo& filmKind(FilmKind k) {
  for (const auto& i : filmKinds())
    if (i.kind == k) return i;
  return filmKinds().front();
}

namespace film_kinds_detail {

inline ProcessResult tool(std::vector<std::string> argv) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.timeout = std::chrono::minutes(2);
  return runProcess(o);
}

inline bool ffmpeg(const std::vector<std::string>& args, const std::filesystem::path& out) {
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  auto r = tool(argv);
  EXPECT_TRUE(r.ok()) << out << ": " << r.err;
  return r.ok();
}

inline std::vector<std::string> x264() { return {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}; }

inline std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace film_kinds_detail

// The film of kind `k` in `dir`, made when it is not there yet.
inline std::string makeFilm(const std::filesystem::path& dir, FilmKind k) {
  using namespace film_kinds_detail;
  std::filesystem::create_directories(dir);
  const std::filesystem::path out = dir / filmKind(k).file;
  if (std::filesystem::exists(out)) return out.string();
  const std::string text = "drawtext=font='Noto Sans':text='Subtitle line':fontcolor=white:fontsize=22:"
                           "x=(w-text_w)/2:y=270";
  bool made = false;
  switch (k) {
    case FilmKind::Portrait:
      made = ffmpeg(join({"-f", "lavfi", "-i", "color=c=0x303030:s=180x320:r=10:d=4", "-vf", text, "-crf", "12"}, x264()),
                    out);
      break;
    case FilmKind::PortraitTurned: {
      // Stored on its side (turned a quarter clockwise), then flagged to be shown upright again.
      const std::filesystem::path side = dir / "portrait_side.mp4";
      made = ffmpeg(join({"-i", makeFilm(dir, FilmKind::Portrait), "-vf", "transpose=1", "-crf", "12"}, x264()), side) &&
             ffmpeg({"-i", side.string(), "-c", "copy", "-metadata:s:v", "rotate=90"}, out);
      auto probe = tool({"ffprobe", "-v", "error", "-show_streams", out.string()});
      EXPECT_NE(probe.out.find("rotation="), std::string::npos) << "no display matrix: " << probe.out;
      break;
    }
    case FilmKind::Anamorphic:
      made = ffmpeg(join({"-f", "lavfi", "-i", "testsrc=s=720x576:r=25:d=2", "-vf", "setsar=64/45"}, x264()), out);
      break;
    case FilmKind::OddSize:
      made = ffmpeg({"-f", "lavfi", "-i", "testsrc=s=319x239:r=10:d=2", "-c:v", "libvpx-vp9", "-deadline", "realtime",
                     "-cpu-used", "8"},
                    out);
      break;
    case FilmKind::Interlaced:
      made = ffmpeg(join({"-f", "lavfi", "-i", "testsrc=s=320x240:r=50:d=2", "-vf", "tinterlace=mode=interleave_top,setfield=tff",
                          "-flags", "+ilme+ildct", "-field_order", "tt"},
                         x264()),
                    out);
      break;
    case FilmKind::AudioOnly:
      made = ffmpeg({"-f", "lavfi", "-i", "sine=f=440:d=1", "-c:a", "aac"}, out);
      break;
    case FilmKind::LateStart:
      made = ffmpeg(join({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25:d=3", "-g", "1000", "-output_ts_offset", "10",
                          "-f", "mpegts"},
                         x264()),
                    out);
      break;
    case FilmKind::OneFrame:
      made = ffmpeg(join({"-f", "lavfi", "-i", "testsrc=s=320x240:r=25", "-frames:v", "1"}, x264()), out);
      break;
    case FilmKind::HalfSecond:
      made = ffmpeg(join({"-f", "lavfi", "-i", "testsrc=s=320x240:r=10:d=0.5"}, x264()), out);
      break;
  }
  return made ? out.string() : std::string();
}

// A picture file's size and pixel aspect as ffprobe reads them.
struct PictureFileShape {
  int width = 0, height = 0;
  std::string sar;  // "1:1"; ffprobe leaves it out (here "") where the file says nothing
};

inline PictureFileShape probePictureFile(const std::filesystem::path& file) {
  auto r = film_kinds_detail::tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                    "stream=width,height,sample_aspect_ratio", "-of", "default=noprint_wrappers=1",
                                    file.string()});
  PictureFileShape s;
  EXPECT_TRUE(r.ok()) << file << ": " << r.err;
  std::size_t at = 0;
  while (at < r.out.size()) {
    std::size_t end = r.out.find('\n', at);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(at, end - at);
    at = end + 1;
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "width") s.width = std::stoi(value);
    if (key == "height") s.height = std::stoi(value);
    if (key == "sample_aspect_ratio") s.sar = value;
  }
  return s;
}

}  // namespace q::testing
