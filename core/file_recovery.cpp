#include "core/file_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/files.h"
#include "core/json.h"
#include "core/log.h"

namespace q {

namespace {

bool isMkstempChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string stampNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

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

fs::path keepDamagedAside(const fs::path& file, int keep) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string base = file.filename().string() + ".damaged-";
  const std::string stamp = stampNow();
  // Copies of one second carry a suffix above any already there, so a pruned name is never
  // taken again by a newer copy.
  int next = 0;
  for (const auto& n : namesIn(dir)) {
    if (n.rfind(base + stamp, 0) != 0) continue;
    const std::string rest = n.substr(base.size() + stamp.size());
    if (rest.empty()) next = std::max(next, 1);
    else if (rest.size() > 1 && rest[0] == '-' && rest.size() < 8 &&
             std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
      next = std::max(next, std::stoi(rest.substr(1)) + 1);
  }
  fs::path copy;
  for (int n = next; n < next + 100; ++n) {
    const fs::path p = dir / (base + stamp + (n == 0 ? "" : "-" + std::to_string(n)));
    if (::link(file.c_str(), p.c_str()) == 0) {
      copy = p;
      break;
    }
    if (errno != EEXIST) {
      logLine("Files", "could not keep damaged " + file.string() + ": " + errnoText(errno));
      return {};
    }
  }
  if (copy.empty()) return {};
  logLine("Files", "kept damaged " + file.string() + " as " + copy.filename().string());
  // The stamps sort by time; copies of one second carry a growing suffix.
  std::vector<std::string> copies;
  for (const auto& n : namesIn(dir))
    if (n.rfind(base, 0) == 0) copies.push_back(n);
  auto order = [&](const std::string& a, const std::string& b) {
    const std::string sa = a.substr(base.size()), sb = b.substr(base.size());
    if (sa.substr(0, 15) != sb.substr(0, 15)) return sa < sb;
    return sa.size() != sb.size() ? sa.size() < sb.size() : sa < sb;
  };
  std::sort(copies.begin(), copies.end(), order);
  for (std::size_t i = 0; i + static_cast<std::size_t>(std::max(keep, 1)) < copies.size(); ++i)
    ::unlink((dir / copies[i]).c_str());
  return copy;
}

void keepAsideIfNotJson(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto text = readFile(file);
  if (text.ok() && !isDecodableJson(*text)) (void)keepDamagedAside(file);
}

}  // namespace q
