#include "speech/concat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/files.h"
#include "core/op_result.h"
#include "speech/audio_folder.h"
#include "speech/limits.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// Up to `n` bytes from offset `at` (moved past them), read without moving the descriptor's own.
std::string readHead(int fd, off_t& at, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, out.data() + got, n - got, at + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  at += static_cast<off_t>(got);
  return out;
}

// Can `f` be stream-copied into a file with the output's extension?
bool suitsOutput(const AudioFormat& f, const std::string& outExt) {
  if (outExt == ".mp3") return f.codec == "mp3";
  if (outExt == ".wav") return f.codec.rfind("pcm_", 0) == 0;
  return false;
}

}  // namespace

std::optional<AudioFormat> probeAudioFormat(const ToolInput& file) {
  const int fd = file.fd();
  if (fd < 0) return std::nullopt;
  off_t at = 0;
  std::string head = readHead(fd, at, 10);
  std::optional<AudioFormat> f;
  if (head.size() >= 4 && head.compare(0, 4, "RIFF") == 0) {
    head += readHead(fd, at, 64 * 1024);
    f = wavFormat(head);
  } else {
    // Skip an ID3v2 tag (it may hold a large picture) before looking for the first frame.
    if (head.size() == 10 && head.compare(0, 3, "ID3") == 0) {
      const auto* p = reinterpret_cast<const unsigned char*>(head.data());
      const off_t tag = (static_cast<off_t>(p[6] & 0x7f) << 21) | ((p[7] & 0x7f) << 14) | ((p[8] & 0x7f) << 7) |
                        (p[9] & 0x7f);
      at = 10 + tag + ((p[5] & 0x10) != 0 ? 10 : 0);
      head.clear();
    }
    head += readHead(fd, at, 64 * 1024);
    f = mpegAudioFormat(head);
  }
  return f;
}

std::string concatListLine(const std::string& path) {
  std::string quoted;
  for (char c : path) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return "file '" + quoted + "'\n";
}

std::string ConcatAudioFiles(const std::string& projectDir, const std::string& first, const std::string& second,
                             const std::string& output) {
  OpResult r(json{{"filename", ""}, {"url", ""}});
  if (projectDir.empty() || first.empty() || second.empty() || output.empty()) return r.fail("参数不能为空");
  auto a = guardedFileName(first), b = guardedFileName(second), out = guardedFileName(output);
  if (!a || !b || !out) return r.fail("无效的文件名");
  auto dir = audioPathOf(projectDir);
  if (!dir.ok()) return r.fail(dir.error().message());
  if (!dir->isFolder()) {
    return r.fail("第一个音频文件不存在: stat " + (dir->shown() / *a).string() + ": " + errnoText(ENOENT));
  }
  // Every name below the one opened folder, none of them a link.
  BeneathPath pa, pb, po;
  for (auto [place, name] : {std::pair{&pa, *a}, std::pair{&pb, *b}, std::pair{&po, *out}}) {
    auto checked = dir->below(name);
    if (!checked.ok()) return r.fail(checked.error().message());
    *place = std::move(*checked);
  }
  if (!pa.exists()) return r.fail("第一个音频文件不存在: stat " + pa.shown().string() + ": " + errnoText(ENOENT));
  if (!pb.exists()) return r.fail("第二个音频文件不存在: stat " + pb.shown().string() + ": " + errnoText(ENOENT));
  // Both inputs opened and checked once, and held until the runs end: the tool reads these very
  // files, by their descriptors, whatever is put at their names meanwhile.
  const auto ia = ffmpegInputPath(pa);
  if (!ia.ok()) return r.fail("第一个音频文件不存在: " + ia.error().message());
  const auto ib = ffmpegInputPath(pb);
  if (!ib.ok()) return r.fail("第二个音频文件不存在: " + ib.error().message());

  // The list and the output are made under names nobody can guess; the output takes its name
  // only when it is complete, so a join onto one of its inputs never truncates that input while
  // reading it.
  auto list = NewFile::make(*dir, "_concat_list.txt");
  if (!list.ok()) return r.fail("创建 concat 列表文件失败: " + list.error().message());
  if (Status s = list->write(concatListLine(ia->file.path()) + concatListLine(ib->file.path())); !s.ok()) {
    return r.fail("创建 concat 列表文件失败: " + s.error().message());
  }
  if (Status s = replaceableFile(po); !s.ok()) return r.fail("输出文件不存在或为空: " + s.error().message());
  auto made = NewFile::make(*dir, *out);
  if (!made.ok()) return r.fail("输出文件不存在或为空: " + made.error().message());

  auto fa = probeAudioFormat(ia->file), fb = probeAudioFormat(ib->file);
  const std::string ext = lowerExtension(*out);
  const bool copyable = fa && fb && *fa == *fb && suitsOutput(*fa, ext);
  auto [ctx, cancel] = withTimeout(background(), speechLimits().joinLimit);
  std::string copyErr = "skipped: the inputs differ in codec, rate or channels";
  bool done = false;
  if (copyable) {
    auto c = runFFmpeg({"-f", "concat", "-safe", "0", "-i", ffmpegFilePath(list->path()), "-c", "copy", "-y",
                        ffmpegFilePath(made->path())},
                       std::nullopt, ctx);
    if (c.ok()) done = true;
    else copyErr = c.describe();
  }
  if (!done) {
    const std::string fmt = "aformat=sample_rates=44100:channel_layouts=stereo";
    std::vector<std::string> args = {"-i", ia->arg, "-i", ib->arg, "-filter_complex",
                                     "[0:a:0]" + fmt + "[a0];[1:a:0]" + fmt + "[a1];[a0][a1]concat=n=2:v=0:a=1[out]",
                                     "-map", "[out]"};
    if (ext == ".mp3") args.insert(args.end(), {"-c:a", "libmp3lame", "-b:a", "128k"});
    else if (ext == ".wav") args.insert(args.end(), {"-c:a", "pcm_s16le"});
    args.insert(args.end(), {"-y", ffmpegFilePath(made->path())});
    auto e = runFFmpeg(args, std::nullopt, ctx);
    if (!e.ok()) {
      cancel();
      return r.fail(shownText("ffmpeg 拼接失败 (copy: " + copyErr + ", reencode: " + e.describe() +
                                  ", output: " + e.out + e.err + ")"));
    }
  }
  cancel();
  struct stat st {};
  if (::fstat(made->fd(), &st) != 0) {
    return r.fail("输出文件不存在或为空: stat " + po.shown().string() + ": " + errnoText(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return r.fail("输出文件不存在或为空: " + po.shown().string());
  if (Status s = made->commit(*out); !s.ok()) return r.fail("输出文件不存在或为空: " + s.error().message());
  r.set("filename", *out);
  r.set("url", projectAudioURL(projectDir, *out));
  return r.succeed();
}

}  // namespace q
