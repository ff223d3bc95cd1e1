/*
 * Finds speech-synthesis models on disk, describes them and copies them into a cache folder.
 * collectTtsModels walks the roots in order, tests the candidates and attaches their speakers; the
 * first model found under a name wins. ttsModelPayloadNames decides which files and folders belong
 * to a model, and both the fingerprint and the copy work from that list, so anything outside it
 * appears in neither. No result is kept between calls: each scan reads the disk again.
 */
#include "speech/tts_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/files.h"
#include "core/numbers.h"
#include "shell/paths.h"
#include "speech/copy_file.h"
#include "speech/limits.h"

namespace q {

namespace fs = std::filesystem;

namespace {

// The iterator gives entries in no set order, so they are sorted to make scans and copies
// repeatable. A folder that can't be opened gives an empty list and no error.
std::vector<std::string> sortedEntries(const std::string& dir, bool foldersOnly) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code: a failed type check skips just this entry, while an error in ec would
    // end the walk.
    std::error_code dec;
    if (foldersOnly && !it->is_directory(dec)) continue;
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Ids count from 0 and the shown names from 1: numbered(2) gives 0 with "说话人1" and 1 with "说话人2".
std::vector<ttsSpeaker> numbered(int n) {
  std::vector<ttsSpeaker> out;
  for (int i = 0; i < n; ++i) out.push_back({i, "说话人" + std::to_string(i + 1)});
  return out;
}


}  // namespace

// Anything that isn't a folder counts as a file. stat follows links, so a link to a file counts
// and a dangling one doesn't.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string joinPath(const std::string& dir, const std::string& name) { return (fs::path(dir) / name).string(); }

// The order is a ranking, because collectTtsModels keeps the first model of a name: the program's
// folder comes before the working directory. The roots may be missing or, when both folders are
// the same, listed twice.
std::vector<std::string> findTtsModelRoots() {
  std::vector<std::string> out;
  const fs::path app = appDir();
  out.push_back((app / "sherpa-onnx-models").string());
  out.push_back((app / "bin").string());
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (!ec) {
    out.push_back((cwd / "sherpa-onnx-models").string());
    out.push_back((cwd / "bin").string());
  }
  return out;
}

// The two core files are required but not enough; a companion file, a data folder or a telling
// folder name must back them up. With only the core files, "My-VITS-zh" passes through "vits" in
// its lowercased name, while "model1" is turned down.
bool looksLikeTtsModel(const std::string& dir) {
  if (!fileExists(joinPath(dir, "model.onnx")) || !fileExists(joinPath(dir, "tokens.txt"))) return false;
  for (const char* f : {"lexicon.txt", "voices.bin", "vocoder.onnx"})
    if (fileExists(joinPath(dir, f))) return true;
  for (const char* d : {"espeak-ng-data", "dict"})
    if (dirExists(joinPath(dir, d))) return true;
  const std::string name = lowerAscii(fs::path(dir).filename().string());
  for (const char* k : {"vits", "kokoro", "matcha", "tts", "aishell", "sherpa-tts"})
    if (name.find(k) != std::string::npos) return true;
  return false;
}

// The order decides: a folder holding both voices.bin and vocoder.onnx is "kokoro". "vits" is the
// fallback and isn't tested for.
std::string ttsModelType(const std::string& dir) {
  if (fileExists(joinPath(dir, "voices.bin"))) return "kokoro";
  if (fileExists(joinPath(dir, "vocoder.onnx"))) return "matcha";
  return "vits";
}

// A speaker's id is its place among the kept lines, so blank lines and # lines use up no number:
// "# list", "low", "", "high" gives 0 for low and 1 for high. A list that can't be read gives an
// empty result, which the callers take as no list.
std::vector<ttsSpeaker> parseSpeakersTxt(const std::string& dir) {
  std::vector<ttsSpeaker> out;
  // The model's folder is where its user put it; its list is a small text file.
  auto text = readRegularFile(joinPath(dir, "speakers.txt"), kSpeakersListMaxBytes);
  if (!text.ok()) return out;
  std::stringstream ss(*text);
  std::string line;
  while (std::getline(ss, line, '\n')) {
    std::string t = trimCopy(line);
    if (!t.empty() && t.back() == '\r') t.pop_back();
    t = trimCopy(t);
    if (t.empty() || t[0] == '#') continue;
    out.push_back({static_cast<int>(out.size()), t});
  }
  return out;
}

// The model's own list comes first, then the table, matched by a piece of the lowercased name:
// "vits-zh-aishell3" gets 174 numbered speakers, ids 0 to 173. An empty result means that neither
// source knew the model.
std::vector<ttsSpeaker> resolveTtsSpeakers(const std::string& dir, const std::string& modelName) {
  auto listed = parseSpeakersTxt(dir);
  if (!listed.empty()) return listed;
  const std::string n = lowerAscii(modelName);
  static const std::pair<const char*, int> kTable[] = {
      {"vits-zh-ll", 5}, {"fanchen-c", 102}, {"fanchen-d", 102}, {"aishell3", 174}, {"vctk", 109}};
  for (const auto& [text, count] : kTable)
    if (n.find(text) != std::string::npos) return numbered(count);
  return {};
}

std::vector<ttsSpeaker> resolveFlatTtsSpeakers(const std::string& dir) {
  auto listed = parseSpeakersTxt(dir);
  if (!listed.empty()) return listed;
  return numbered(5);
}

std::vector<ttsModelItem> collectTtsModels() {
  std::vector<ttsModelItem> out;
  std::set<std::string> taken;
  // Shared by the two folder layouts below. It doesn't check the name itself, so callers must look
  // in taken first.
  auto folderModel = [&](const std::string& dir, const std::string& name) {
    ttsModelItem m;
    m.name = name;
    m.dir = dir;
    m.modelFile = "model.onnx";
    m.tokensFile = "tokens.txt";
    if (fileExists(joinPath(dir, "lexicon.txt"))) m.lexiconFile = "lexicon.txt";
    m.speakers = resolveTtsSpeakers(dir, name);
    taken.insert(name);
    out.push_back(std::move(m));
  };
  for (const auto& root : findTtsModelRoots()) {
    if (!dirExists(root)) continue;
    // The flat layout has its files straight in the root under a "tts-" prefix. Its subfolders are
    // still scanned below.
    const bool flat = fileExists(joinPath(root, "tts-model.onnx")) && fileExists(joinPath(root, "tts-tokens.txt"));
    if (flat && taken.count("local-tts") == 0) {
      ttsModelItem m;
      m.name = "local-tts";
      m.dir = root;
      m.modelFile = "tts-model.onnx";
      m.tokensFile = "tts-tokens.txt";
      if (fileExists(joinPath(root, "tts-lexicon.txt"))) m.lexiconFile = "tts-lexicon.txt";
      m.speakers = resolveFlatTtsSpeakers(root);
      taken.insert(m.name);
      out.push_back(std::move(m));
    }
    // The root itself can be a model only under this folder name, so model files lying loose in
    // "bin" don't turn "bin" into one.
    if (!flat && fs::path(root).filename() == "sherpa-onnx-models" && looksLikeTtsModel(root) &&
        taken.count("sherpa-onnx-models") == 0) {
      folderModel(root, "sherpa-onnx-models");
    }
    for (const auto& sub : sortedEntries(root, true)) {
      const std::string dir = joinPath(root, sub);
      if (looksLikeTtsModel(dir) && taken.count(sub) == 0) folderModel(dir, sub);
    }
  }
  return out;
}

// The model and token files are listed unchecked; the others only when they exist, as file or
// folder. The search in add keeps "lexicon.txt" from being listed twice when it is also the
// model's lexiconFile.
std::vector<std::string> ttsModelPayloadNames(const ttsModelItem& m) {
  std::vector<std::string> out = {m.modelFile, m.tokensFile};
  auto add = [&](const std::string& n) {
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) return;
    struct stat st {};
    if (::stat(joinPath(m.dir, n).c_str(), &st) == 0) out.push_back(n);
  };
  add(m.lexiconFile);
  for (const char* n : {"lexicon.txt", "espeak-ng-data", "dict", "voices.bin", "vocoder.onnx", "acoustic_model.onnx",
                        "speakers.txt"})
    add(n);
  return out;
}

// One "relative path:size" line for each payload entry and for everything inside payload folders,
// as in "tokens.txt:200". File contents aren't read, which keeps this quick for large models.
// Sorting makes the text independent of the order in which folders are walked.
std::string ttsModelFingerprint(const ttsModelItem& m) {
  std::vector<std::string> lines;
  const fs::path base(m.dir);
  auto line = [&](const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return;
    std::string rel = p.lexically_relative(base).string();
    // Paths are written with backslashes, so dict/a.txt appears as dict\a.txt.
    std::replace(rel.begin(), rel.end(), '/', '\\');
    lines.push_back(rel + ":" + std::to_string(st.st_size));
  };
  for (const auto& n : ttsModelPayloadNames(m)) {
    const fs::path p = base / n;
    line(p);
    if (dirExists(p.string())) {
      std::error_code ec;
      for (fs::recursive_directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) line(it->path());
    }
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Stops at the first failure and leaves what was already copied in place.
Status copyDirRecursive(const std::string& source, const std::string& target) {
  if (Status s = makeDirs(target, 0755); !s.ok()) return s;
  for (const auto& name : sortedEntries(source, false)) {
    const std::string from = joinPath(source, name), to = joinPath(target, name);
    if (dirExists(from)) {
      if (Status s = copyDirRecursive(from, to); !s.ok()) return s;
    } else if (Status s = copyFile(from, to); !s.ok()) {
      return s;
    }
  }
  return Status::OK();
}

// The marker is written last, so a copy that broke off has none and the next call copies again.
// Once it exists, the folder is taken as it is, without comparing it with m.
Status copyTtsModelToAscii(const ttsModelItem& m, const std::string& subDir) {
  const std::string marker = joinPath(subDir, ".tts-ready");
  if (dirExists(subDir) && fileExists(marker)) return Status::OK();
  if (Status s = makeDirs(subDir, 0755); !s.ok()) return Status(Error::wrap("创建模型缓存目录失败: ", s.error()));
  for (const auto& n : ttsModelPayloadNames(m)) {
    const std::string from = joinPath(m.dir, n), to = joinPath(subDir, n);
    Status s = dirExists(from) ? copyDirRecursive(from, to) : copyFile(from, to);
    if (!s.ok()) return s;
  }
  int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  // A marker that can't be created isn't an error: the files are all there, and the next call
  // merely repeats the copy.
  if (fd >= 0) ::close(fd);
  return Status::OK();
}

}  // namespace q
