/*
 * Searches a fixed set of folders for programs and model files by name. bases lists the folders,
 * locatorCandidates turns them into ordered paths, and locate returns the first one that
 * acceptable lets through. Nothing is cached, so each call looks at the disk again and a tool
 * added later is found.
 */
#include "media/tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "core/log.h"
#include "shell/config.h"

namespace q {

namespace fs = std::filesystem;

namespace {

enum class Want { Program, File };

bool acceptable(const std::string& p, Want want) {
  struct stat st {};
  // stat follows links, so a link to a regular file counts.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return want == Want::File || ::access(p.c_str(), X_OK) == 0;
}

std::vector<fs::path> bases(bool withAncestors) {
  std::vector<fs::path> out;
  auto add = [&](fs::path b) {
    out.push_back(b);
    // Three parents follow each base: /a/b adds /a, / and / again, since the root is its own
    // parent; locatorCandidates drops the repeats.
    if (withAncestors) {
      for (int i = 0; i < 3; ++i) {
        b = b.parent_path();
        out.push_back(b);
      }
    }
  };
  const std::string exeDir = appDirStatic();
  // "." would only name the working folder, which is added below as a full path.
  if (!exeDir.empty() && exeDir != ".") add(fs::path(exeDir));
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec && !cwd.empty()) add(cwd);
  return out;
}

std::string locate(const std::vector<std::string>& names, bool withAncestors, Want want) {
  for (const auto& c : locatorCandidates(names, withAncestors)) {
    if (acceptable(c, want)) return c;
  }
  return "";
}

}  // namespace

std::vector<std::string> locatorCandidates(const std::vector<std::string>& names, bool withAncestors) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& base : bases(withAncestors)) {
    // Folder order outranks name order: the names are all tried in one folder before the next, and
    // "bin" comes before the folder holding it.
    for (const fs::path& dir : {base / "bin", base}) {
      for (const auto& n : names) {
        std::string c = (dir / n).lexically_normal().string();
        if (seen.insert(c).second) out.push_back(c);
      }
    }
  }
  return out;
}

std::string findFFprobe() {
  std::string p = locate({"ffprobe.exe", "ffprobe"}, false, Want::Program);
  return p.empty() ? "ffprobe" : p;
}

std::string findFFmpeg() {
  std::string p = locate({"ffmpeg.exe", "ffmpeg"}, false, Want::Program);
  return p.empty() ? "ffmpeg" : p;
}

std::string findOnnxRuntime() {
  return locate({"onnxruntime.dll", "onnxruntime.so", "libonnxruntime.so", "libonnxruntime.so.1"}, false,
                Want::File);
}

std::string findArcFaceModel() {
  return locate({"arcface.onnx", "mobilefacenet.onnx", "glintr100.onnx"}, false, Want::File);
}

std::string findScenedetect() {
  std::string p = locate({"scenedetect.exe", "scenedetect"}, true, Want::Program);
  if (p.empty()) {
    logRaw("[findScenedetect] not found in any search path");
  } else {
    logRaw("[findScenedetect] found: " + p);
  }
  return p;
}

}  // namespace q
