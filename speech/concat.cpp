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

std::string readHead(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

// Can `f` be stream-copied into a file with the output's extension?
bool suitsOutput(const AudioFormat& f, const std::string& outExt) {
  if (outExt == ".mp3") return f.codec == "mp3";
  if (outExt == ".wav") return f.codec.rfind("pcm_", 0) == 0;
  return false;
}

}  // namespace

std::optional<AudioFormat> probeAudioFormat(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string head = readHead(fd, 10);
  std::optional<AudioFormat> f;
  if (head.size() >= 4 && head.compare(0, 4, "RIFF") == 0) {
    head += readHead(fd, 64 * 1024);
    f = wavFormat(head);
  } else {
    // Skip an ID3v2 tag (it may hold a large picture) before looking for the first frame.
    if (head.size() == 10 && head.compare(0, 3, "ID3") == 0) {
      const auto* p = reinterpret_cast<const unsigned char*>(head.data());
      const off_t tag = (static_cast<off_t>(p[6] & 0x7f) << 21) | ((p[7] & 0x7f) << 14) | ((p[8] & 0x7f) << 7) |
                        (p[9] & 0x7f);
      ::lseek(fd, 10 + tag + ((p[5] & 0x10) != 0 ? 10 : 0), SEEK_SET);
      head.clear();
    }
    head += readHead(fd, 64 * 1024);
    f = mpegAudioFormat(head);
  }
  ::close(fd);
  return f;
}

std::string concatListLine(const std::string& name) {
  std::string quoted;
  for (char c : name) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return "file './" + quoted + "'\n";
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
  const std::string ext = lowerExtension(*out);
  // The output is written under a temporary name and renamed over its own name only when it is
  // complete: a join onto one of its inputs would otherwise truncate that input while reading it.
  const std::string tmpName = "_concat_tmp_" + uniqueTag() + ext;
  const std::string listName = "_concat_list.txt";
  // Every name below the one opened folder, none of them a link.
  BeneathPath pa, pb, po, list, tmp;
  for (auto [place, name] : {std::pair{&pa, *a}, std::pair{&pb, *b}, std::pair{&po, *out},
                             std::pair{&list, listName}, std::pair{&tmp, tmpName}}) {
    auto checked = dir->below(name);
    if (!checked.ok()) return r.fail(checked.error().message());
    *place = std::move(*checked);
  }
  struct stat st {};
  if (::stat(pa.path().c_str(), &st) != 0) {
    return r.fail("第一个音频文件不存在: stat " + pa.shown().string() + ": " + errnoText(errno));
  }
  if (::stat(pb.path().c_str(), &st) != 0) {
    return r.fail("第二个音频文件不存在: stat " + pb.shown().string() + ": " + errnoText(errno));
  }
  const auto ia = ffmpegInputPath(pa.path().string()), ib = ffmpegInputPath(pb.path().string());
  if (!ia) return r.fail("第一个音频文件不存在: not a regular file: " + pa.shown().string());
  if (!ib) return r.fail("第二个音频文件不存在: not a regular file: " + pb.shown().string());

  // One join at a time per folder: the list file has one fixed name.
  std::lock_guard<std::mutex> lk(pathLock(list.shown()));
  if (!list.isFolder()) (void)list.remove();  // what a killed join left
  if (Status s = writeNewFileIn(*dir, listName, concatListLine(*a) + concatListLine(*b), 0644); !s.ok()) {
    return r.fail("创建 concat 列表文件失败: " + s.error().message());
  }
  struct Cleanup {
    int dir;
    std::string list, tmp;
    ~Cleanup() {
      ::unlinkat(dir, list.c_str(), 0);
      ::unlinkat(dir, tmp.c_str(), 0);
    }
  } cleanup{dir->fd(), listName, tmpName};

  auto fa = probeAudioFormat(pa.path().string()), fb = probeAudioFormat(pb.path().string());
  const bool copyable = fa && fb && *fa == *fb && suitsOutput(*fa, ext);
  auto [ctx, cancel] = withTimeout(background(), speechLimits().joinLimit);
  std::string copyErr = "skipped: the inputs differ in codec, rate or channels";
  bool done = false;
  if (copyable) {
    auto c = runFFmpeg({"-f", "concat", "-safe", "0", "-i", ffmpegFilePath(list.path()), "-c", "copy", "-y",
                        ffmpegFilePath(tmp.path())},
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
    args.insert(args.end(), {"-y", ffmpegFilePath(tmp.path())});
    auto e = runFFmpeg(args, std::nullopt, ctx);
    if (!e.ok()) {
      cancel();
      return r.fail(shownText("ffmpeg 拼接失败 (copy: " + copyErr + ", reencode: " + e.describe() +
                                  ", output: " + e.out + e.err + ")"));
    }
  }
  cancel();
  if (::fstatat(dir->fd(), tmpName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return r.fail("输出文件不存在或为空: stat " + po.shown().string() + ": " + errnoText(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size == 0) return r.fail("输出文件不存在或为空: ");
  if (::renameat(dir->fd(), tmpName.c_str(), dir->fd(), out->c_str()) != 0) {
    return r.fail("输出文件不存在或为空: rename " + po.shown().string() + ": " + errnoText(errno));
  }
  r.set("filename", *out);
  r.set("url", projectAudioURL(projectDir, *out));
  return r.succeed();
}

}  // namespace q
