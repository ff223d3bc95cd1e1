// ffprobe's answer and the small probes the rest of the program asks of a media file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace q {

struct FfmpegInput;

struct ffProbeStream {
  std::string CodecName;      // "codec_name"
  std::string CodecType;      // "codec_type"; "video" marks a picture stream
  std::string CodecLongName;  // "codec_long_name"
  int Width = 0;              // "width"
  int Height = 0;             // "height"
  std::string RFrameRate;     // "r_frame_rate", e.g. 24000/1001
  std::string AvgFrameRate;   // "avg_frame_rate"
  std::string SampleAspect;   // "sample_aspect_ratio", e.g. 64:45
  std::string FieldOrder;     // "field_order": progressive, tt, bb, tb, bt or unknown
  int Rotation = 0;           // the display matrix's turn ("side_data_list" rotation, else tags.rotate)
  bool AttachedPic = false;   // "disposition.attached_pic": cover art, not a film's picture
};

struct ffProbeFormat {
  std::string Duration;  // "duration", ffprobe's decimal text
  std::string Size;      // "size"
  std::string BitRate;   // "bit_rate"
};

struct ffProbeOutput {
  std::vector<ffProbeStream> Streams;
  ffProbeFormat Format;
};

// Decodes ffprobe's "-print_format json" text; fields not listed are ignored.
Result<ffProbeOutput> decodeFFProbeOutput(std::string_view text);

// A film's picture as it is shown, the one reading every step that sizes a frame uses: ffmpeg
// turns decoded frames by the rotation flag, so a phone film stored 1920x1080 with a turn of 90
// is shown, and must be framed, 1080x1920.
struct PictureShape {
  int storedWidth = 0, storedHeight = 0;
  int width = 0, height = 0;   // as shown: the stored size, swapped at a quarter turn
  int rotation = 0;            // degrees the shown picture is turned from the stored one, 0-359
  int sarNum = 1, sarDen = 1;  // pixel aspect; 1:1 where unknown
  std::string fieldOrder;      // ffprobe's field order ("" where unknown)
  double fps = 0;              // the average rate; a constant rate's exact r_frame_rate
  std::string fpsText;         // the rational text fps was read from

  bool interlaced() const { return fieldOrder == "tt" || fieldOrder == "bb" || fieldOrder == "tb" || fieldOrder == "bt"; }
  bool squarePixels() const { return sarNum == sarDen; }
  // The shown width with square pixels (the width a still or an export at this height takes).
  int squareWidth() const;
};

// The message of a file with no picture stream.
inline constexpr const char* kNoPictureMessage = "未找到视频流，请确认选中的文件包含视频轨道";

// Is `e` the refusal of a file without a picture (probePicture's, probeFilm's)?
bool isNoPicture(const Error& e);

// The film's picture stream: the first video stream that is not cover art; none when there is none.
const ffProbeStream* pictureStreamOf(const ffProbeOutput& probe);
PictureShape pictureShapeOf(const ffProbeStream& s);
// The file's picture; kNoPictureMessage (ErrorKind::NotFound) when it has none.
Result<PictureShape> probePicture(const std::string& path);

// A film's picture and length, read by one ffprobe run.
struct FilmProbe {
  PictureShape picture;
  double duration = 0;  // seconds ("format.duration"); 0 when unknown
};
// probePicture's answers and errors, with the length.
Result<FilmProbe> probeFilm(const std::string& path);
// The same of a film already opened for the tools (its argument lives as long as `film`).
Result<FilmProbe> probeFilm(const FfmpegInput& film);

// The decoded picture frames of the file's first picture stream (ffprobe -count_frames); for
// checking that a cut holds a picture at all, so meant for small files.
Result<long> countPictureFrames(const std::string& path, const ContextPtr& ctx = nullptr);

Result<double> probeVideoDuration(const std::string& path);
Result<double> probeMediaDuration(const std::string& path);
// The older two-argument form; the first argument is not read.
Result<double> probeMediaDuration(const std::string& unused, const std::string& path);
// The shown size (probePicture's width and height).
Result<std::pair<int, int>> getVideoResolution(const std::string& path);
Result<std::pair<int, int>> probeVideoSize(const std::string& ffprobePath, const std::string& path);
// (0, 0) on any failure.
std::pair<int, int> getVideoDimensions(const std::string& path);

}  // namespace q
