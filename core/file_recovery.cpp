#include "core/file_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/time_text.h"

namespace q {

namespace {

bool isMkstempChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) out.emplace_back(e->d_name);
  ::closedir(d);
  return out;
}

}  // namespace

bool isAtomicWriteTemporary(std::string_view n) {
  constexpr std::string_view kMark = ".tmp-";
  constexpr std::size_t kRandom = 6;
  if (n.size() < 1 + 1 + kMark.size() + kRandom || n.front() != '.') return false;
  const std::size_t mark = n.size() - kRandom - kMark.size();
  if (n.substr(mark, kMark.size()) != kMark) return false;
  return std::all_of(n.end() - kRandom, n.end(), isMkstempChar);
}

int removeStaleTemporaries(const fs::path& dir, std::chrono::seconds minAge) {
  int removed = 0;
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(minAge.count());
  for (const auto& name : namesIn(dir)) {
    if (!isAtomicWriteTemporary(name)) continue;
    const fs::path p = dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (st.st_mtime > cutoff) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  if (removed > 0) logLine("Files", "removed " + std::to_string(removed) + " left-over temporaries in " + dir.string());
  return removed;
}

namespace {
std::mutex& sweepMu() {
  static std::mutex m;
  return m;
}
std::function<bool(const fs::path&)>& sweepScope() {
  static auto* f = new std::function<bool(const fs::path&)>();
  return *f;
}
}  // namespace

void setTemporarySweepScope(std::function<bool(const fs::path& dir)> inScope) {
  std::lock_guard<std::mutex> lk(sweepMu());
  sweepScope() = std::move(inScope);
}

void removeStaleTemporariesInScope(const fs::path& dir) {
  static auto* last = new std::map<std::string, std::chrono::steady_clock::time_point>();
  const auto now = std::chrono::steady_clock::now();
  std::function<bool(const fs::path&)> inScope;
  {
    std::lock_guard<std::mutex> lk(sweepMu());
    if (!sweepScope()) return;
    inScope = sweepScope();
    auto [it, fresh] = last->try_emplace(dir.string(), now);
    if (!fresh) {
      if (now - it->second < std::chrono::minutes(1)) return;
      it->second = now;
    }
  }
  if (inScope(dir)) (void)removeStaleTemporaries(dir);
}

namespace {

constexpr int kMaxAsideNames = 1000;

// "<path>.damaged-<stamp>", then "-2", "-3", ... for more of the same second.
fs::path damagedName(const fs::path& path, const std::string& stamp, int n) {
  return path.string() + ".damaged-" + stamp + (n <= 1 ? "" : "-" + std::to_string(n));
}

// The number a copy of this stamp carries in its name (1: none), or 0 for other names.
int damagedNumber(const std::string& name, const std::string& prefix) {
  if (name.rfind(prefix, 0) != 0) return 0;
  const std::string rest = name.substr(prefix.size());
  if (rest.empty()) return 1;
  if (rest.size() < 2 || rest.size() > 5 || rest[0] != '-' ||
      !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoi(rest.substr(1));
}

// "YYYYMMDD-hhmmss".
bool isStamp(std::string_view s) {
  if (s.size() != 15 || s[8] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

void syncFolder(const fs::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace

Result<fs::path> setAsideDamaged(const fs::path& path, std::chrono::system_clock::time_point when) {
  const std::string stamp = localTimeStamp(when);
  for (int n = 1; n <= kMaxAsideNames; ++n) {
    const fs::path to = damagedName(path, stamp, n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      syncFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
      return to;
    }
    if (errno != EEXIST) return Error("set aside " + path.string() + ": " + errnoText(errno));
  }
  return Error("set aside " + path.string() + ": every name is taken");
}

fs::path keepDamagedAside(const fs::path& file, int keep) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string base = file.filename().string() + ".damaged-";
  const std::string stamp = localTimeStamp();
  // Above every copy of this second already there, so that a name pruned below is never taken
  // again by a newer copy.
  int next = 1;
  for (const auto& n : namesIn(dir)) {
    const int k = damagedNumber(n, base + stamp);
    if (k > 0) next = std::max(next, k + 1);
  }
  fs::path copy;
  for (int n = next; n < next + kMaxAsideNames && copy.empty(); ++n) {
    const fs::path p = damagedName(file, stamp, n);
    if (::link(file.c_str(), p.c_str()) == 0) copy = p;
    else if (errno != EEXIST) break;
  }
  if (copy.empty()) {
    logLine("Files", "could not keep damaged " + file.string() + ": " + errnoText(errno));
    return {};
  }
  syncFolder(dir);
  logLine("Files", "kept damaged " + file.string() + " as " + copy.filename().string());
  // Stamps sort by time, and copies of one second by their number.
  std::vector<std::pair<std::string, int>> copies;
  for (const auto& n : namesIn(dir)) {
    if (n.rfind(base, 0) != 0 || n.size() < base.size() + 15 || !isStamp(n.substr(base.size(), 15))) continue;
    const int k = damagedNumber(n, base + n.substr(base.size(), 15));
    if (k > 0) copies.emplace_back(n.substr(base.size(), 15), k);
  }
  std::sort(copies.begin(), copies.end());
  const std::size_t kept = static_cast<std::size_t>(std::max(keep, 1));
  for (std::size_t i = 0; i + kept < copies.size(); ++i)
    ::unlink(damagedName(file, copies[i].first, copies[i].second).c_str());
  return copy;
}

void keepAsideIfNotJson(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto text = readFile(file);
  if (text.ok() && !isDecodableJson(*text)) (void)keepDamagedAside(file);
}

}  // namespace q
