/*
 * Builds the audio and picture joins that finish an export by composing ffmpeg argument lists and
 * filter graphs and running them. Sound goes through renderSound: shot graphs are concatenated, in
 * several runs when there are many, music tracks are faded and ducked over them, and the mix is
 * encoded to AAC. Pictures go through joinPieces, which stream-copies the pieces named in a concat
 * list and adds that sound, so the sound file must exist first. concatSegments is a separate path
 * for pieces that carry their own sound. The final join of each path, and each sound run, writes
 * to a temporary name that is renamed over the output only after ffmpeg succeeds.
 */
#include "export/joining.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "core/files.h"
#include "core/numbers.h"
#include "core/process.h"
#include "export/job_common.h"
#include "export/limits.h"
#include "export/work_shapes.h"
#include "shell/paths.h"
#include "media/ffmpeg_paths.h"
#include "speech/audio_folder.h"
#include "speech/copy_file.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// write may take only part of the text or be interrupted by a signal, so the loop resumes at the
// first unwritten byte and retries on EINTR.
Status writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errnoText(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return Status::OK();
}

// Creates the file only if the name is free. A taken name comes back as ErrorKind::NotFound, which
// writeFilterScript reads as "try the next name"; other failures are Generic.
Result<std::string> writeNew(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Error(errnoText(errno), errno == EEXIST ? ErrorKind::NotFound : ErrorKind::Generic);
  Status s = writeAll(fd, text);
  // close can report a late write failure, so it counts too, but it never replaces an earlier
  // error. On either failure the half-written file is removed.
  if (::close(fd) != 0 && s.ok()) s = Error(errnoText(errno));
  if (!s.ok()) {
    ::unlink(path.c_str());
    return s.error();
  }
  return path;
}

}  // namespace

// Unlinks only a script created in the work folder; for a system temporary own_ stays false and
// the cleanup is left to record_.
FilterScript::~FilterScript() {
  if (own_) ::unlink(path_.c_str());
}

// Ownership moves with the path: own_ is cleared in the source, otherwise its destructor would
// delete a script that the new object still names.
FilterScript::FilterScript(FilterScript&& o) noexcept
    : path_(std::move(o.path_)), record_(std::move(o.record_)), own_(std::exchange(o.own_, false)) {}

// Tries the given folder first and falls back to a system temporary when the folder is empty,
// cannot be made, or refuses the file. The returned object must outlive the ffmpeg run that reads
// its path.
Result<FilterScript> writeFilterScript(const std::string& folder, const std::string& graph) {
  FilterScript out;
  if (!folder.empty() && makeDirs(folder, 0755).ok()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // Pieces rendered side by side may ask in the same nanosecond: the next free name.
    for (int tries = 0; tries < 64; ++tries, ++ns) {
      auto r = writeNew((fs::path(folder) / ("vf_" + std::to_string(ns) + ".txt")).string(), graph);
      if (r.ok()) {
        out.path_ = *r;
        out.own_ = true;
        return out;
      }
      // Only a taken name is worth another number; any other error would repeat, so the loop ends
      // and the fallback is used.
      if (r.error().kind() != ErrorKind::NotFound) break;
    }
  }
  // No work folder: a temporary of the system's, recorded so that a kill leaves none.
  auto work = makeTempWork(kFilterScriptWork);
  if (!work.ok()) return work.error();
  out.record_ = std::move(*work);
  out.path_ = out.record_.path().string();
  // There is no O_CREAT, so the file must already exist from makeTempWork, and O_NOFOLLOW makes
  // the open fail if the last path component is a symbolic link.
  const int fd = ::open(out.path_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error(errnoText(errno));
  Status s = writeAll(fd, graph);
  if (::close(fd) != 0 && s.ok()) s = Error(errnoText(errno));
  if (!s.ok()) return s.error();
  return out;
}

// Sorts by start, then folds each interval into the last one when they overlap or touch. For
// example {3,5}, {1,3}, {7,8} becomes {1,5}, {7,8}. Fewer than two intervals come back as they
// are.
std::vector<DuckInterval> mergeDuckIntervals(std::vector<DuckInterval> in) {
  if (in.size() < 2) return in;
  std::stable_sort(in.begin(), in.end(), [](const DuckInterval& a, const DuckInterval& b) { return a.first < b.first; });
  std::vector<DuckInterval> out;
  for (const auto& iv : in) {
    if (!out.empty() && iv.first <= out.back().second) {
      out.back().second = std::max(out.back().second, iv.second);
    } else {
      out.push_back(iv);
    }
  }
  return out;
}

// Builds an ffmpeg expression in t, the clip's time: the volume times one factor per fade or duck.
// Volume 0.3 halfway through the opening fade gives 0.3 * 0.5 = 0.15. An empty range gives an
// empty text, which bgmTrackFilter turns into a constant volume.
std::string bgmDuckVolumeExpr(const std::vector<DuckInterval>& merged, double a, double b, double v) {
  if (a >= b) return "";
  auto f3 = [](double x) { return formatFixed(x, 3); };
  std::vector<std::string> factors;
  // Fade-in over 0.6 s: with a = 10 the factor is 0 up to t = 10, 0.5 at 10.3 and 1 from 10.6 on.
  // The max keeps it from going negative before the start.
  factors.push_back("if(lt(t," + f3(a + 0.6) + "),max(0,(t-" + f3(a) + ")/" + f3(0.6) + "),1)");
  // Fade-out over the last 0.6 s: with b = 40 the factor is 1 until 39.4, 0.5 at 39.7 and 0 from
  // 40 on.
  factors.push_back("if(gt(t," + f3(b - 0.6) + "),max(0,(" + f3(b) + "-t)/" + f3(0.6) + "),1)");
  for (const auto& iv : merged) {
    // The interval is cut to the track's own range; one that lies outside it, or leaves 0.01 s or
    // less, adds no factor.
    const double e = std::max(a, iv.first), f = std::min(b, iv.second);
    if (f - e <= 0.01) continue;
    // For an interval 10 to 14 the factor falls from 1 to 0 between 10 and 10.6, stays 0 until 14,
    // climbs back to 1 by 14.6 and is 1 elsewhere.
    factors.push_back("if(between(t," + f3(e) + "," + f3(e + 0.6) + "),1-(t-" + f3(e) + ")/" + f3(0.6) +
                      ",if(between(t," + f3(e + 0.6) + "," + f3(f) + "),0,if(between(t," + f3(f) + "," +
                      f3(f + 0.6) + "),(t-" + f3(f) + ")/" + f3(0.6) + ",1)))");
  }
  std::string out = formatFixed(v, 3);
  for (const auto& x : factors) out += "*" + x;
  return out;
}

// Texts of whitespace alone count as empty. Run this before isDefault, which compares the exact
// default words and would not accept an empty text.
void clipExportOutputParams::fillDefaults() {
  if (trimCopy(resolution).empty()) resolution = "source";
  if (trimCopy(bitrate).empty()) bitrate = "auto";
  if (trimCopy(encoder).empty()) encoder = "h264";
}

bool clipExportOutputParams::isDefault() const {
  return resolution == "source" && bitrate == "auto" && fps == 0 && encoder == "h264";
}

int clipExportOutputParams::targetHeight() const {
  if (resolution == "2160p") return 2160;
  if (resolution == "1080p") return 1080;
  if (resolution == "720p") return 720;
  if (resolution == "480p") return 480;
  return 0;
}

std::vector<std::string> outputVideoCodecArgs(const clipExportOutputParams& p) {
  // All-default parameters give crf 20. Once a parameter differs, "auto" uses the requested crf,
  // or 18 when that is zero or negative, and any other bitrate text goes to -b:v unchanged.
  if (p.isDefault()) return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p"};
  std::vector<std::string> a;
  if (p.encoder == "hevc") {
    a = {"-c:v", "libx265", "-x265-params", "log-level=error"};
  } else {
    a = {"-c:v", "libx264"};
  }
  a.insert(a.end(), {"-preset", "veryfast"});
  if (p.bitrate == "auto") {
    a.insert(a.end(), {"-crf", std::to_string(p.crf <= 0 ? 18 : p.crf)});
  } else {
    a.insert(a.end(), {"-b:v", p.bitrate});
  }
  a.insert(a.end(), {"-pix_fmt", "yuv420p"});
  return a;
}

// Encodes 0.2 s of a generated 64x64 black picture, five frames at 25 fps, with the same codec
// arguments as the real run. The null muxer discards the result, so neither an input file nor an
// output path can cause the failure.
Status tryOutputParams(const ContextPtr& ctx, const std::string& ffmpeg, const clipExportOutputParams& p) {
  ProcessOptions o;
  o.argv = {ffmpeg, "-nostdin", "-v", "error", "-f", "lavfi", "-i", "color=c=black:s=64x64:r=25:d=0.2"};
  if (p.fps > 0) o.argv.insert(o.argv.end(), {"-vf", "fps=" + std::to_string(p.fps)});
  for (auto& a : outputVideoCodecArgs(p)) o.argv.push_back(a);
  o.argv.insert(o.argv.end(), {"-f", "null", "-"});
  o.ctx = ctx;
  o.timeout = exportLimits().probeLimit;
  auto r = runProcess(o);
  if (r.ok()) return Status::OK();
  return Error(r.describe() + ": " + toolOutputTail(r.err));
}

std::string bgmTrackFilter(int input, const clipExportBgmTrack& t, const std::vector<DuckInterval>& merged,
                           const std::string& label) {
  // The volume is a percentage: 30 becomes 0.3, and values outside 0 to 100 are clamped, so 150
  // plays at 1.0.
  double v = t.volume / 100.0;
  v = std::clamp(v, 0.0, 1.0);
  const std::string expr = bgmDuckVolumeExpr(merged, t.startSec, t.endSec, v);
  // The single quotes keep the commas of the expression from being read as filter separators, and
  // eval=frame recomputes it as t advances instead of once at the start.
  const std::string vol = expr.empty() ? "volume=" + formatFixed(v, 3) : "volume=volume='" + expr + "':eval=frame";
  double dms = t.startSec * 1000;
  // adelay gets whole milliseconds, one value for each of two channels: a start of 2.5 s becomes
  // 2500|2500. A negative start is treated as 0.
  const long long d = dms > 0 ? static_cast<long long>(dms) : 0;
  // The order matters: atrim bounds the input, which renderSound loops without end; timestamps
  // restart at zero; adelay then moves the track to its place. Only after that does the volume
  // filter see t as clip time, which the fades and duck intervals are written in.
  return "[" + std::to_string(input) + ":a]atrim=0:" + formatFixed(t.endSec - t.startSec, 3) +
         ",asetpts=PTS-STARTPTS,adelay=" + std::to_string(d) + "|" + std::to_string(d) + "," + vol +
         ",aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo[" + label + "]";
}

std::string concatListText(const std::vector<std::string>& files, const std::vector<double>& seconds) {
  std::string text;
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string name = fs::path(files[i]).filename().string();
    std::string quoted;
    // Inside single quotes a quote cannot be escaped directly, so it closes the quoting, adds an
    // escaped quote and reopens: it's.ts is written as 'it'\''s.ts'.
    for (char c : name) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    text += "file '" + quoted + "'\n";
    if (i < seconds.size() && seconds[i] > 0) text += "duration " + formatFixed(seconds[i], 6) + "\n";
  }
  return text;
}

Result<NewFile> writeConcatList(const BeneathPath& folder, const std::vector<std::string>& files,
                                const std::vector<double>& seconds) {
  auto list = NewFile::make(folder, "concat_list.txt");
  if (!list.ok()) return Error::wrap("写入 concat list 失败: ", list.error());
  if (Status s = list->write(concatListText(files, seconds)); !s.ok()) {
    return Error::wrap("写入 concat list 失败: " + list->shown().string() + ": ", s.error());
  }
  return list;
}

namespace {

// Runs ffmpeg with `args` writing `output` under a temporary name that keeps its extension.
// `jobId` is in that name when `output` is not the job's own (two jobs may name one output).
Status runToFile(const ContextPtr& ctx, const std::string& ffmpeg, std::vector<std::string> args,
                 const std::string& output, const std::string& jobId = "") {
  const std::string ext = fs::path(output).extension().string();
  // The extension is kept at the end because ffmpeg chooses the container from it.
  std::string tmp = output + kJoinWork.mark + (ext.empty() ? kJoinWork.extension : ext);
  // Beside the user's output no start-up sweep looks: made and recorded, and gone with its record.
  WorkRecord record;
  if (!jobId.empty()) {
    auto work = makeRecordedWork(kJoinWork, output, sanitizeFilename(jobId));
    if (!work.ok()) return work.error();
    record = std::move(*work);
    tmp = record.path().string();
  }
  ProcessOptions o;
  o.argv = {ffmpeg, "-nostdin", "-y"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.argv.push_back(ffmpegFilePath(tmp));
  o.ctx = ctx;
  o.timeout = exportLimits().joinLimit;
  o.captureStdout = false;
  auto r = runProcess(o);
  std::error_code ec;
  // The partial file goes first. Then a done context is reported as its own error, so a cancelled
  // run does not surface as an ffmpeg failure.
  if (!r.ok()) {
    fs::remove(tmp, ec);
    if (ctx && ctx->done()) return *ctx->err();
    return Error(r.describe() + ": " + toolOutputTail(r.err));
  }
  // The temporary lies in the output's folder, so the rename replaces the output in one step and a
  // half-written file is never seen under the final name.
  fs::rename(tmp, output, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Error("替换输出文件失败: " + ec.message());
  }
  return Status::OK();
}

}  // namespace

// Budgets four descriptors a shot after setting 32 aside, within 4 to 64 shots. A limit of 256
// gives (256 - 32) / 4 = 56, 1024 gives 248 and is cut to 64, and 48 or less gives 4. An unlimited
// or unreadable limit counts as 1024.
std::size_t soundShotsPerRun() {
  // A shot opens up to two files; ffmpeg keeps a few descriptors of its own besides.
  rlimit rl{};
  std::size_t limit = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) limit = static_cast<std::size_t>(rl.rlim_cur);
  const std::size_t room = limit > 48 ? (limit - 32) / 4 : 4;
  return std::clamp<std::size_t>(room, 4, 64);
}

namespace {

// The shots [from, to) joined; each ends in its own label, the join in `out`.
struct SoundRun {
  std::vector<std::string> args;
  std::string graph;
  int inputs = 0;
};

// The shots [from, to) joined, their files held open in `held` until the run has ended.
Result<SoundRun> joinedShots(const SoundRequest& req, std::size_t from, std::size_t to, const std::string& out,
                             std::vector<FfmpegInput>& held) {
  SoundRun run;
  std::string labels;
  for (std::size_t k = from; k < to; ++k) {
    // Labels restart at s0 in each run, since each run is a graph of its own, while shotSound gets
    // the real shot index k.
    const std::string label = "s" + std::to_string(k - from);
    auto part = req.shotSound(k, run.inputs, label);
    if (!part.ok()) return Error("第 " + std::to_string(k + 1) + " 个分镜的声音: " + part.error().message());
    run.args.insert(run.args.end(), part->inputs.begin(), part->inputs.end());
    // A shot may add several inputs, so the next one is numbered from this running total, which
    // must match the -i arguments gathered so far. With inputs of 2 and 1, the third shot starts
    // at input 3.
    run.inputs += part->inputCount;
    run.graph += part->graph + ";";
    labels += "[" + label + "]";
    for (auto& f : part->held) held.push_back(std::move(f));
  }
  run.graph += labels + "concat=n=" + std::to_string(to - from) + ":v=0:a=1[" + out + "]";
  return run;
}

// `graph` run over `args` with its script beside the work, the result mapped from [aout].
Status runSoundGraph(const ContextPtr& ctx, const SoundRequest& req, std::vector<std::string> args,
                     const std::string& graph, const std::vector<std::string>& codec, const std::string& output) {
  // The script is deleted when this function returns, which is after runToFile has waited for
  // ffmpeg.
  auto script = writeFilterScript(req.work.path().string(), graph);
  if (!script.ok()) return Error::wrap("写入 BGM 混音滤镜脚本失败: ", script.error());
  args.insert(args.end(), {"-filter_complex_script", script->path(), "-map", "[aout]"});
  args.insert(args.end(), codec.begin(), codec.end());
  return runToFile(ctx, req.ffmpeg, args, output);
}

}  // namespace

// Both branches below leave args, graph and inputs in the same state: the joined shots end in
// [cat] when music follows, or directly in [aout] when there is none. One final run then encodes
// [aout].
Status renderSound(const ContextPtr& ctx, const SoundRequest& req) {
  if (req.shots == 0 || !req.shotSound) return Error("无可拼合的片段");
  const std::size_t per = req.shotsPerRun > 0 ? req.shotsPerRun : soundShotsPerRun();
  std::vector<std::string> args;
  std::string graph;
  int inputs = 0;
  // The files the last run reads, held until it has ended; the parts and their list go when done.
  std::vector<FfmpegInput> held;
  std::vector<std::string> parts;
  // Declared after parts so that it is destroyed first, while the names can still be read. It
  // removes the finished parts on every return, errors included.
  struct RemoveParts {
    std::vector<std::string>& parts;
    ~RemoveParts() {
      for (const auto& p : parts) ::unlink(p.c_str());
    }
  } removeParts{parts};
  std::optional<NewFile> list;
  if (req.shots <= per) {
    auto run = joinedShots(req, 0, req.shots, req.music.empty() ? "aout" : "cat", held);
    if (!run.ok()) return run.error();
    args = std::move(run->args);
    graph = std::move(run->graph);
    inputs = run->inputs;
  } else {
    // Runs of shots as PCM (exact samples, so the runs meet where the shots do), then one input
    // that reads them in order. Each run holds only its own shots' files.
    for (std::size_t from = 0; from < req.shots; from += per) {
      if (ctx && ctx->done()) return *ctx->err();
      const std::size_t to = std::min(req.shots, from + per);
      const std::string name = "sound_part_" + formatPadded(static_cast<long>(parts.size()), 4) + ".wav";
      const std::string part = (req.work.path() / name).string();
      std::vector<FfmpegInput> runHeld;
      auto run = joinedShots(req, from, to, "aout", runHeld);
      Status s = run.ok() ? runSoundGraph(ctx, req, run->args, run->graph,
                                          {"-c:a", "pcm_s16le", "-ar", "44100", "-ac", "2"}, part)
                          : Status(run.error());
      if (!s.ok()) {
        // A cancel is returned as it is; adding the shot numbers would turn it into an ordinary
        // failure.
        if (ctx && ctx->done()) return s;
        return Error("第 " + std::to_string(from + 1) + "-" + std::to_string(to) + " 个分镜的声音: " + s.error().message());
      }
      parts.push_back(part);
    }
    std::vector<std::string> names;
    for (const auto& p : parts) names.push_back(fs::path(p).filename().string());
    auto made = writeConcatList(req.work, names);
    if (!made.ok()) return made.error();
    // Moved out of this block because the list file goes with its object, and the last run below
    // still has to read it.
    list = std::move(*made);
    args = {"-f", "concat", "-i", ffmpegFilePath(list->path())};
    // anull leaves the sound unchanged; it only gives the input the label that the music step or
    // the output mapping expects.
    graph = std::string("[0:a]anull[") + (req.music.empty() ? "aout" : "cat") + "]";
    inputs = 1;
  }
  if (!req.music.empty()) {
    std::string bgm;
    int n = 0;
    for (const auto& [file, track] : req.music) {
      auto in = ffmpegInputPath(file);
      if (!in.ok()) return Error("读取配乐文件失败: " + in.error().message());
      // The music repeats without end, so a file shorter than its track still fills it. The option
      // must stand before the -i it applies to.
      args.insert(args.end(), {"-stream_loop", "-1", "-i", in->arg});
      held.push_back(std::move(*in));
      ++n;
      const std::string label = "bgm" + std::to_string(n);
      // Music inputs follow those of the shots: with 5 shot inputs, the first track reads input 5
      // and the second input 6.
      graph += ";" + bgmTrackFilter(inputs + n - 1, track, req.merged, label);
      bgm += "[" + label + "]";
    }
    // [cat] comes first because duration=first ends the mix with the shots' sound, however long
    // the music is. normalize=0 keeps amix from scaling its inputs down, so the volumes set per
    // track hold.
    graph += ";[cat]" + bgm + "amix=inputs=" + std::to_string(n + 1) +
             ":duration=first:dropout_transition=0:normalize=0[aout]";
  }
  return runSoundGraph(ctx, req, args, graph, {"-c:a", "aac", "-b:a", "128k", "-ar", "44100", "-ac", "2"}, req.output);
}

Status concatSegments(const ContextPtr& ctx, const std::string& ffmpeg, const std::vector<std::string>& pieces,
                      const std::string& output) {
  if (pieces.empty()) return Error("无可拼合的片段");
  if (pieces.size() == 1) {
    if (!isRegularFile(pieces[0])) return Error("读取单一片段失败: " + pieces[0] + ": " + errnoText(ENOENT));
    if (Status s = copyFile(pieces[0], output); !s.ok()) return Error::wrap("写入输出失败: ", s.error());
    ::chmod(output.c_str(), 0644);
    return Status::OK();
  }
  // The .ts files are written beside the first piece because the list, made in the same folder,
  // names them without a path.
  const fs::path folder = fs::path(pieces[0]).parent_path();
  // The pieces' folder as its user reached it; the list is made in it.
  auto place = pathBeneath(folder, {});
  if (!place.ok()) return Error::wrap("写入 concat list 失败: ", place.error());
  std::vector<std::string> ts;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (ctx && ctx->done()) return *ctx->err();
    const std::string out = (folder / ("seg_" + formatPadded(static_cast<long>(i), 4) + ".ts")).string();
    ProcessOptions o;
    // Encoding every piece with the same codec settings and restarting its timestamps at zero is
    // what lets the later join copy the streams. The filter names both [0:v] and [0:a], so a piece
    // without sound fails here.
    o.argv = {ffmpeg, "-nostdin", "-y", "-i", ffmpegFilePath(pieces[i]), "-c:v", "libx264", "-preset", "veryfast",
              "-crf", "20", "-pix_fmt", "yuv420p", "-bsf:v", "h264_mp4toannexb", "-c:a", "aac", "-b:a", "128k", "-ar",
              "44100", "-ac", "2", "-filter_complex", "[0:v]setpts=PTS-STARTPTS[v];[0:a]asetpts=PTS-STARTPTS[a]",
              "-map", "[v]", "-map", "[a]", "-f", "mpegts", ffmpegFilePath(out)};
    o.ctx = ctx;
    o.timeout = exportLimits().pieceLimit;
    o.captureStdout = false;
    auto r = runProcess(o);
    if (!r.ok()) {
      if (ctx && ctx->done()) return *ctx->err();
      return Error("片段 " + std::to_string(i + 1) + " 转 ts 失败: " + r.describe() + ": " + toolOutputTail(r.err));
    }
    ts.push_back(fs::path(out).filename().string());
  }
  auto list = writeConcatList(*place, ts);
  if (!list.ok()) return list.error();
  Status s = runToFile(ctx, ffmpeg,
                       {"-f", "concat", "-i", ffmpegFilePath(list->path()), "-c", "copy", "-movflags", "+faststart"},
                       output);
  // Only a real failure gets the prefix; after a cancel the status is passed on unchanged.
  if (!s.ok() && !(ctx && ctx->done())) return Error::wrap("concat 拼接失败: ", s.error());
  return s;
}

Status joinPieces(const ContextPtr& ctx, const JoinRequest& req) {
  if (req.videoPieces.empty()) return Error("无可拼合的片段");
  std::vector<std::string> names;
  // Only the file names go into the list, so every piece must lie directly in req.work; a piece
  // from another folder would be looked up there and not found.
  for (const auto& p : req.videoPieces) names.push_back(fs::path(p).filename().string());
  auto list = writeConcatList(req.work, names, req.pieceSeconds);
  if (!list.ok()) return list.error();
  // The picture comes from the list (input 0) and the sound from req.sound (input 1). Nothing is
  // re-encoded, so the pieces must already share one encoding and the sound must suit the output's
  // container.
  std::vector<std::string> args = {"-f", "concat", "-i", ffmpegFilePath(list->path()), "-i", ffmpegFilePath(req.sound),
                                   "-map", "0:v:0", "-map", "1:a:0", "-c", "copy"};
  args.insert(args.end(), req.muxVideoArgs.begin(), req.muxVideoArgs.end());
  args.insert(args.end(), {"-movflags", "+faststart"});
  // Passing jobId makes runToFile use a recorded temporary named after the job, so two jobs given
  // the same output path do not write to one temporary file.
  return runToFile(ctx, req.ffmpeg, args, req.output, req.jobId);
}

}  // namespace q
