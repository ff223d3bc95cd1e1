/*
 * Resolves, checks and names files in a project's audio folder, and starts ffmpeg for the code
 * that works on them. A name from the page is first cut to its last element by guardedFileName,
 * then audioPathOf turns it into a BeneathPath through projectPlace. The functions keep no state
 * of their own.
 */
#include "speech/audio_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "core/files.h"
#include "core/numbers.h"
#include "core/random.h"
#include "media/tools.h"
#include "shell/media_server.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

Result<BeneathPath> audioPathOf(const std::string& projectDir, const std::string& name, MakeFolders make) {
  return projectPlace(projectDir, name.empty() ? fs::path("audio") : fs::path("audio") / name, make);
}

Status replaceableFile(const BeneathPath& file) {
  struct stat st {};
  if (file.parentFd() < 0 || ::fstatat(file.parentFd(), file.name().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Status::OK();  // nothing there (or no folder: the write says why)
  }
  // A link passes because fstatat looked at the link itself, not at what it points to.
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) return Status::OK();
  return Status(Error("不是普通文件: " + file.shown().string()));
}

std::optional<std::string> guardedFileName(const std::string& name) {
  const std::size_t cut = name.find_last_of("/\\");
  std::string last = cut == std::string::npos ? name : name.substr(cut + 1);
  // A name ending in a separator leaves nothing and is refused; "a/b\c.mp3" gives "c.mp3".
  if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string::npos) return std::nullopt;
  return last;
}

std::string projectAudioURL(const std::string& projectDir, const std::string& name) {
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(fs::absolute(projectDir, ec), ec);
  const fs::path root = fs::weakly_canonical(fs::absolute(projectsDir(), ec), ec);
  std::string rel = dir.lexically_relative(root).generic_string();
  // A project outside the root, or the root itself, has no usable relative path, so its last
  // folder name stands in.
  if (rel.empty() || rel == "." || rel.rfind("..", 0) == 0) rel = dir.filename().string();
  std::string path = rel + "/audio/" + name;
  std::replace(path.begin(), path.end(), '\\', '/');
  return projectMediaURL(path);
}

ProcessResult runFFmpeg(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> limit,
                        const ContextPtr& ctx) {
  ProcessOptions o;
  o.argv.reserve(args.size() + 2);
  o.argv.push_back(findFFmpeg());
  // Keeps ffmpeg from reading the program's standard input as commands.
  o.argv.push_back("-nostdin");
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = limit;
  o.ctx = ctx;
  o.captureLimit = 4u << 20;
  return runProcess(o);
}

std::string lowerExtension(const std::string& path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::size_t dot = path.rfind('.');
  // A dot before the last separator belongs to a folder: "/a.b/c" has no extension, "/a.b/c.MP3"
  // gives ".mp3".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string e = path.substr(dot);
  for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

std::string uniqueTag() {
  return std::to_string(::getpid()) + "_" +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count()) + "_" + randomHex(4);
}

}  // namespace q
