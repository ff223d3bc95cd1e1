/*
 * Cleans up files that interrupted writes left behind and moves or copies damaged files to
 * numbered names beside them. The sweeps match names strictly, then check type and owner before
 * they unlink. The functions that make a copy follow one path: take the number above the highest
 * existing copy, try names without replacing anything, sync the folder, log, and tell the listener
 * last. readStore ties this to reading, so that a store that fails validation is moved away before
 * its caller starts a new one. The sweep scope and the listener are process-wide, each behind its
 * own mutex.
 */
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

#include "core/beneath.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/time_text.h"

namespace q {

namespace {

bool isMkstempChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Collects the names before callers unlink anything, so removals do not disturb the directory
// scan. A folder that cannot be opened gives an empty list, the same as one with nothing to do.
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
  // The shortest match has 13 characters: a dot, one character of name, the 5 of the mark and 6
  // random ones. For ".a.tmp-Ab12Cd" the mark is then looked for at 13 - 6 - 5 = 2. The size check
  // also keeps that subtraction from wrapping.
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
    // lstat looks at the entry itself, so a symlink with a matching name is skipped, as are
    // folders and other users' files.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // With a minimum age of 60 and the clock at 1000 the cutoff is 940: a file modified at 941
    // stays, one at 940 goes.
    if (st.st_mtime > cutoff) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  if (removed > 0) logLine("Files", "removed " + std::to_string(removed) + " left-over temporaries in " + dir.string());
  return removed;
}

bool isNewFileName(std::string_view n) {
  constexpr std::string_view kPart = ".part";
  constexpr std::size_t kHex = 32;
  // The extension NewFile keeps is the last dot's part of the name it was given.
  std::size_t end = n.size();
  // A name that ends in ".part" has no extension, so the whole name is examined. Otherwise the
  // last dot ends the part to examine: "a.<32 hex>.part.txt" has 43 characters, its last dot is at
  // 39, and the hex starts at 39 - 5 - 32 = 2.
  if (n.size() < kPart.size() || n.substr(n.size() - kPart.size()) != kPart) {
    const std::size_t dot = n.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    end = dot;
  }
  // At least 39 characters must come before the extension, which puts hex at 2 or more; reading
  // n[hex - 1] below therefore stays in range and a stem of at least one character exists.
  if (end < kPart.size() + 1 + kHex + 1 || n.substr(end - kPart.size(), kPart.size()) != kPart) return false;
  const std::size_t hex = end - kPart.size() - kHex;
  if (n[hex - 1] != '.') return false;
  return std::all_of(n.begin() + static_cast<std::ptrdiff_t>(hex), n.begin() + static_cast<std::ptrdiff_t>(hex + kHex),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Unlike removeStaleTemporaries this has no age limit, so a file made a moment ago goes too. Call
// it only while nothing can be writing such files.
int removeLeftNewFiles(const fs::path& dir) {
  int removed = 0;
  for (const auto& name : namesIn(dir)) {
    if (!isNewFileName(name)) continue;
    const fs::path p = dir / name;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::unlink(p.c_str()) == 0) ++removed;
  }
  if (removed > 0) logLine("Files", "removed " + std::to_string(removed) + " files killed tools left in " + dir.string());
  return removed;
}

namespace {
std::mutex& sweepMu() {
  static std::mutex m;
  return m;
}
std::function<bool(const fs::path&)>& sweepScope() {
  // Allocated once and never freed, so a call made while static objects are being destroyed still
  // finds it alive.
  static auto* f = new std::function<bool(const fs::path&)>();
  return *f;
}
}  // namespace

void setTemporarySweepScope(std::function<bool(const fs::path& dir)> inScope) {
  std::lock_guard<std::mutex> lk(sweepMu());
  sweepScope() = std::move(inScope);
}

void removeStaleTemporariesInScope(const fs::path& dir) {
  // Time of the last sweep by folder text, guarded by sweepMu. Two spellings of one folder count
  // as two folders.
  static auto* last = new std::map<std::string, std::chrono::steady_clock::time_point>();
  const auto now = std::chrono::steady_clock::now();
  std::function<bool(const fs::path&)> inScope;
  {
    std::lock_guard<std::mutex> lk(sweepMu());
    if (!sweepScope()) return;
    // Copied so that the callback and the sweep run without the mutex; a callback that sets a new
    // scope would otherwise deadlock.
    inScope = sweepScope();
    // A first visit inserts the time and goes on. After a sweep at 0 s, a call at 30 s returns and
    // one at 60 s sweeps again. The time is recorded before the scope is asked, so folders out of
    // scope are asked about at most once a minute as well.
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

// "<path>.damaged-<stamp>", with "-n" from the second copy on.
fs::path damagedName(const fs::path& path, const std::string& stamp, int n) {
  return path.string() + ".damaged-" + stamp + (n <= 1 ? "" : "-" + std::to_string(n));
}

// "YYYYMMDD-hhmmss".
bool isStamp(std::string_view s) {
  // Checks the shape only, not whether the month, day or hour exists.
  if (s.size() != 15 || s[8] != '-') return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  return true;
}

// The number of a copy of `file` named `name` (1: none), or 0 for other names.
int copyNumber(const std::string& name, const std::string& fileName) {
  const std::string base = fileName + ".damaged-";
  if (name.size() < base.size() + 15 || name.compare(0, base.size(), base) != 0) return 0;
  if (!isStamp(std::string_view(name).substr(base.size(), 15))) return 0;
  const std::string rest = name.substr(base.size() + 15);
  if (rest.empty()) return 1;
  // Accepts a dash and one to six digits, which keeps std::stoi below from overflowing. After the
  // stamp, "-3" gives 3, while "-wal" gives 0, so a side file is not counted as a copy.
  if (rest.size() < 2 || rest.size() > 7 || rest[0] != '-' ||
      !std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  return std::stoi(rest.substr(1));
}

struct Copy {
  int number;
  std::string name;
};

std::vector<Copy> copiesOf(const fs::path& file) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string fileName = file.filename().string();
  std::vector<Copy> out;
  for (auto& n : namesIn(dir))
    if (const int k = copyNumber(n, fileName); k > 0) out.push_back({k, std::move(n)});
  // Sorted by number and not by stamp, since the stamp follows a wall clock that can be set back.
  std::sort(out.begin(), out.end(), [](const Copy& a, const Copy& b) { return a.number < b.number; });
  return out;
}

int nextCopyNumber(const fs::path& file) {
  const auto copies = copiesOf(file);
  // Goes one above the highest number and leaves gaps unfilled: copies 1, 2 and 5 give 6. Reusing
  // 3 would make the newest copy look older than 5.
  return copies.empty() ? 1 : copies.back().number + 1;
}

// Makes a new or changed name in the folder last through a power loss. This is best effort: a
// failure is not reported, as the rename or link itself has already succeeded.
void syncFolder(const fs::path& dir) {
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

std::mutex& listenerMu() {
  static std::mutex m;
  return m;
}
SetAsideListener& listener() {
  static auto* l = new SetAsideListener();
  return *l;
}

void tell(const fs::path& file, const fs::path& keptAs) {
  SetAsideListener l;
  {
    std::lock_guard<std::mutex> lk(listenerMu());
    // Copied under the lock and called outside it, so a listener may call setSetAsideListener
    // without deadlock.
    l = listener();
  }
  if (l) l(file, keptAs);
}

}  // namespace

void setSetAsideListener(SetAsideListener l) {
  std::lock_guard<std::mutex> lk(listenerMu());
  listener() = std::move(l);
}

Result<fs::path> setAsideDamaged(const fs::path& path, std::chrono::system_clock::time_point when) {
  const std::string stamp = localTimeStamp(when);
  const int first = nextCopyNumber(path);
  for (int n = first; n < first + kMaxAsideNames; ++n) {
    const fs::path to = damagedName(path, stamp, n);
    // RENAME_NOREPLACE checks for the name and moves the file in one step, so a copy that appears
    // after the numbers were read is not overwritten. EEXIST only means trying the next number;
    // any other error ends the loop.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      syncFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
      logLine("Files", "set aside damaged " + shownPath(path).string() + " as " + to.filename().string());
      tell(shownPath(path), shownPath(to));
      return to;
    }
    if (errno != EEXIST) return Error("set aside " + shownPath(path).string() + ": " + errnoText(errno));
  }
  return Error("set aside " + shownPath(path).string() + ": every name is taken");
}

Result<fs::path> copyAsideDamaged(const fs::path& path, std::string_view bytes, mode_t mode,
                                  std::chrono::system_clock::time_point when) {
  const std::string stamp = localTimeStamp(when);
  const int first = nextCopyNumber(path);
  for (int n = first; n < first + kMaxAsideNames; ++n) {
    const fs::path to = damagedName(path, stamp, n);
    // O_EXCL claims the name in one step and fails on an existing entry, even a dangling symlink.
    // The process umask still applies to mode.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return Error("set aside " + path.string() + ": " + errnoText(errno));
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the loop goes on from done. An interrupted call is
    // repeated; any other failure leaves done short, which the check below turns into an error.
    while (done < bytes.size()) {
      const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    // Saved at once because close and unlink may overwrite errno before the message is built.
    const int e = errno;
    ::close(fd);
    // A partial copy is removed, so a name of this form is not left on incomplete bytes after a
    // failed write.
    if (!ok) {
      ::unlink(to.c_str());
      return Error("set aside " + path.string() + ": " + errnoText(e));
    }
    syncFolder(path.has_parent_path() ? path.parent_path() : fs::path("."));
    logLine("Files", "set aside damaged " + shownPath(path).string() + " as " + to.filename().string());
    tell(shownPath(path), shownPath(to));
    return to;
  }
  return Error("set aside " + shownPath(path).string() + ": every name is taken");
}

void pruneDamagedCopies(const fs::path& file, int keep, const fs::path& spare) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  // Oldest first by number; the one to spare is never among those pruned.
  auto copies = copiesOf(file);
  // At least one copy stays even when keep is zero or negative. With five copies and keep 3, the
  // loop removes indexes 0 and 1; adding kept to i avoids an unsigned subtraction that would wrap
  // when there are fewer copies than kept.
  const std::size_t kept = static_cast<std::size_t>(std::max(keep, 1));
  for (std::size_t i = 0; i + kept < copies.size(); ++i) {
    if (copies[i].name == spare.filename().string()) continue;
    ::unlink((dir / copies[i].name).c_str());
    // These are the names SQLite gives the files beside a database. copiesOf does not list them,
    // so they have to go together with their copy.
    for (const char* suffix : {"-wal", "-shm", "-journal"}) ::unlink((dir / (copies[i].name + suffix)).c_str());
  }
}

Result<fs::path> placeAsideDamaged(const fs::path& file, const fs::path& made, int keep,
                                   std::chrono::system_clock::time_point when) {
  const std::string stamp = localTimeStamp(when);
  const int first = nextCopyNumber(file);
  for (int n = first; n < first + kMaxAsideNames; ++n) {
    const fs::path to = damagedName(file, stamp, n);
    // Moves made, not file, which keeps its own name here. The rename needs both on one
    // filesystem, hence the rule that made lies in the same folder.
    if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
      syncFolder(file.has_parent_path() ? file.parent_path() : fs::path("."));
      logLine("Files", "set aside damaged " + shownPath(file).string() + " as " + to.filename().string());
      // Runs after the rename so that the new copy counts towards keep, and passes it as the one
      // to spare.
      pruneDamagedCopies(file, keep, to);
      tell(shownPath(file), shownPath(to));
      return to;
    }
    if (errno != EEXIST) return Error("set aside " + shownPath(file).string() + ": " + errnoText(errno));
  }
  return Error("set aside " + shownPath(file).string() + ": every name is taken");
}

fs::path keepDamagedAside(const fs::path& file, int keep, std::chrono::system_clock::time_point when) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const std::string stamp = localTimeStamp(when);
  const int first = nextCopyNumber(file);
  fs::path copy;
  int made = 0;
  for (int n = first; n < first + kMaxAsideNames && copy.empty(); ++n) {
    const fs::path p = damagedName(file, stamp, n);
    // A hard link gives the same bytes a second name. The copy keeps the old content only if the
    // later write puts a new file in place by rename; writing into the existing file would change
    // both names.
    if (::link(file.c_str(), p.c_str()) == 0) {
      copy = p;
      made = n;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (copy.empty()) {
    logLine("Files", "could not keep damaged " + shownPath(file).string() + ": " + errnoText(errno));
    return {};
  }
  syncFolder(dir);
  logLine("Files", "kept damaged " + shownPath(file).string() + " as " + copy.filename().string());
  // Oldest first by number; the copy just made is never among those pruned.
  auto copies = copiesOf(file);
  const std::size_t kept = static_cast<std::size_t>(std::max(keep, 1));
  for (std::size_t i = 0; i + kept < copies.size(); ++i)
    if (copies[i].number != made) ::unlink((dir / copies[i].name).c_str());
  tell(shownPath(file), shownPath(copy));
  return copy;
}

// Does nothing when the file is missing, cannot be read or exceeds kStoreMaxBytes: only text that
// was read in full and fails to decode is kept aside. The file itself stays in place.
void keepAsideIfNotJson(const fs::path& file) {
  const fs::path dir = file.has_parent_path() ? file.parent_path() : fs::path(".");
  auto place = pathBeneath(dir, file.filename());
  if (!place.ok()) return;
  auto text = readFile(*place, kStoreMaxBytes);
  if (text.ok() && !isDecodableJson(*text)) (void)keepDamagedAside(file);
}

Result<StoreRead> readStore(const BeneathPath& file, const std::function<bool(std::string_view)>& valid,
                            std::size_t maxBytes) {
  StoreRead out;
  auto text = readFile(file, maxBytes);
  if (!text.ok()) {
    // A missing file is a normal start: text and keptAs both stay empty. Other read errors go back
    // to the caller, who must not take them for an empty store.
    if (text.error().kind() == ErrorKind::NotFound) return out;
    return text.error();
  }
  if (valid(*text)) {
    out.text = std::move(*text);
    return out;
  }
  // Through the folder held open: the name, not a link at it, goes aside.
  auto aside = setAsideDamaged(file.path());
  // If the damaged file cannot be moved, the caller gets an error and not an empty store, since a
  // new store written now would replace the only copy.
  if (!aside.ok()) return aside.error();
  out.keptAs = shownPath(*aside);
  return out;
}

Result<StoreRead> readStore(const fs::path& file, const std::function<bool(std::string_view)>& valid) {
  // Turns the plain path into a place first, then shares the code above with its own size limit.
  auto place = legacyPlace(file);
  if (!place.ok()) return place.error();
  return readStore(*place, valid, kLegacyReadMaxBytes);
}

Result<StoreRead> readJsonStore(const BeneathPath& file, std::size_t maxBytes) {
  return readStore(file, [](std::string_view t) { return isDecodableJson(t); }, maxBytes);
}

std::string setAsideMessage(const fs::path& file, const fs::path& keptAs) {
  return "「" + file.string() + "」已损坏，无法读取。原文件已另存为「" + keptAs.string() + "」。";
}

}  // namespace q
