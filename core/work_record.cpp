/*
 * Makes a job's work file or folder together with a small JSON record of it, and at a later start
 * removes what such records still name. WorkRecord::make writes the record without the item,
 * creates the item, then writes the record again with its name, device and inode; end() takes the
 * item away before the record. removeRecordedWork reads records back through the same shape and
 * name helpers that make uses, so a change to how names or places are formed affects both sides.
 * Where an identity is recorded, an entry is removed only if it still has that identity.
 */
#include "core/work_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"
#include "core/random.h"

namespace q {

namespace {

constexpr std::size_t kMinTag = 12;
constexpr std::size_t kMaxTag = 128;
constexpr std::size_t kMaxRecordBytes = 16 * 1024;
constexpr std::size_t kRandomPart = 6;
constexpr int kKeptAside = 50;
constexpr std::string_view kRecordExtension = ".json";

std::atomic<unsigned long> gRecords{0};

bool isTagChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool isRandomChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

std::string randomPart() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string hex = randomHex(kRandomPart);
  std::string out;
  for (std::size_t i = 0; i < kRandomPart; ++i) {
    // Two hex digits make one byte, taken modulo the 62 characters (the terminating NUL is left
    // out): ff is 255, 255 % 62 is 7, which gives H.
    const unsigned v = static_cast<unsigned>(std::stoul(hex.substr(i * 2, 2), nullptr, 16));
    out += kChars[v % (sizeof kChars - 1)];
  }
  return out;
}

bool plainAbsolute(const fs::path& p) {
  const std::string s = p.string();
  // A path ending in a slash has no filename and one with .. in it is not its own normal form, so
  // both are refused: /tmp passes where /tmp/ does not.
  return p.is_absolute() && p == p.lexically_normal() && s.find('\0') == std::string::npos && p.has_filename();
}

// The item's name for BesideOutput; for TempFolder, what comes before and after the random part.
std::string besideName(const WorkShape& shape, const fs::path& output, std::string_view tag) {
  const std::string ext = output.extension().string();
  // The output's own extension is repeated at the end, so clip.mp4 with tag T and mark .part
  // becomes clip.mp4.T.part.mp4; shape.extension is used only when the output has none.
  return output.filename().string() + "." + std::string(tag) + shape.mark + (ext.empty() ? shape.extension : ext);
}
std::string tempHead(const WorkShape& shape, std::string_view tag) { return shape.mark + std::string(tag) + "-"; }

// Whether `name` is a name the shape gives an item for `where` and `tag`.
bool fitsShape(const WorkShape& shape, const fs::path& where, std::string_view tag, const std::string& name) {
  if (shape.at == WorkShape::At::BesideOutput) return name == besideName(shape, where, tag);
  const std::string head = tempHead(shape, tag);
  if (name.size() != head.size() + kRandomPart + shape.extension.size()) return false;
  if (name.compare(0, head.size(), head) != 0) return false;
  if (name.compare(head.size() + kRandomPart, std::string::npos, shape.extension) != 0) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(head.size()),
                     name.begin() + static_cast<std::ptrdiff_t>(head.size() + kRandomPart), isRandomChar);
}

// The folder an item of `shape` for `where` lies in, when the shape allows it there.
std::optional<fs::path> itemFolder(const WorkShape& shape, const fs::path& where) {
  if (!plainAbsolute(where)) return std::nullopt;
  if (shape.at == WorkShape::At::BesideOutput) return where.parent_path();
  for (const auto& t : systemTemporaryFolders())
    if (t == where) return where;
  return std::nullopt;
}

bool isFolderKind(mode_t m, WorkItem item) { return item == WorkItem::Folder ? S_ISDIR(m) : S_ISREG(m); }

std::pair<dev_t, ino_t> idOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {0, 0};
  return {st.st_dev, st.st_ino};
}

}  // namespace

std::vector<fs::path> systemTemporaryFolders() {
  std::vector<fs::path> out;
  std::error_code ec;
  const fs::path t = fs::temp_directory_path(ec);
  if (!ec && t.is_absolute()) out.push_back(t.lexically_normal() == t ? t : t.lexically_normal());
  for (const char* p : {"/var/tmp", "/tmp"})
    if (std::find(out.begin(), out.end(), fs::path(p)) == out.end()) out.emplace_back(p);
  // Trailing slashes go because itemFolder compares these paths with ones stripped the same way,
  // and plainAbsolute refuses a path without a filename.
  for (auto& p : out) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    p = s;
  }
  return out;
}

bool isWorkTag(std::string_view tag) {
  return tag.size() >= kMinTag && tag.size() <= kMaxTag && std::all_of(tag.begin(), tag.end(), isTagChar);
}

std::string newWorkTag() { return "w" + std::to_string(::getpid()) + "-" + randomHex(8); }

Result<WorkRecord> WorkRecord::make(const BeneathPath* records, const WorkShape& shape, const fs::path& whereIn,
                                    std::string_view tag) {
  fs::path where = whereIn.lexically_normal();
  if (shape.at == WorkShape::At::TempFolder) {
    std::string s = where.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    where = s;
  }
  const auto folderPath = itemFolder(shape, where);
  if (!folderPath) return Error("工作文件的位置无效: " + where.string());
  auto folder = pathBeneath(*folderPath, {});
  if (!folder.ok()) return folder.error();
  if (!folder->isFolder()) return Error("目录不存在: " + folderPath->string(), ErrorKind::NotFound);

  WorkRecord out;
  out.kind_ = shape.kind;
  out.tag_ = std::string(tag);
  out.where_ = where;
  out.item_ = shape.item;
  out.folder_ = std::move(*folder);
  // This name follows from the shape, output and tag alone, so it is known before the item exists;
  // a TempFolder name is drawn in the loop below.
  if (shape.at == WorkShape::At::BesideOutput) out.itemName_ = besideName(shape, where, tag);

  // The record first: a kill once the item is there finds it.
  if (records != nullptr && records->isFolder() && isWorkTag(tag)) {
    out.records_ = *records;
    // The name must begin with the tag and a dot, since readRecord refuses any other: tag T, pid
    // 4321 and the seventh record of this process give T.4321-7.json.
    out.name_ = std::string(tag) + "." + std::to_string(::getpid()) + "-" + std::to_string(++gRecords) +
                std::string(kRecordExtension);
    if (Status s = out.write(); !s.ok()) {
      logLine("Files", "not recorded: " + (*folderPath / out.itemName_).string() + ": " + shownText(s.error().message()));
      // With name_ empty recorded() is false, so neither the second write below nor end() reaches
      // for a record.
      out.name_.clear();
      out.records_.reset();
    }
  } else {
    logLine("Files", "not recorded (no record folder or no tag of a job): " + where.string());
  }

  const int dir = out.folder_->fd();
  for (int tries = 0;; ++tries) {
    if (shape.at == WorkShape::At::TempFolder)
      out.itemName_ = tempHead(shape, tag) + randomPart() + shape.extension;
    int fd = -1;
    int e = 0;
    if (shape.item == WorkItem::Folder) {
      if (::mkdirat(dir, out.itemName_.c_str(), 0700) == 0) {
        fd = ::openat(dir, out.itemName_.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        e = errno;
      } else {
        e = errno;
      }
    } else {
      const mode_t mode = shape.at == WorkShape::At::TempFolder ? 0600 : 0666;
      // O_EXCL turns an existing file or link at the name into an EEXIST failure, so nothing
      // already there is opened or later taken for the job's own.
      fd = ::openat(dir, out.itemName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      e = errno;
    }
    if (fd >= 0) {
      std::tie(out.dev_, out.ino_) = idOf(fd);
      ::close(fd);
      break;
    }
    if (e == EEXIST && shape.at == WorkShape::At::TempFolder && tries < 100) continue;
    const fs::path shown = out.folder_->shown() / out.itemName_;
    out.itemName_.clear();  // nothing of ours to remove
    // out is destroyed on return, and its end() removes the record already written: made_ is still
    // false, but name_ is set.
    return Error("创建工作文件失败: " + shown.string() + ": " + errnoText(e));
  }
  out.made_ = true;
  out.path_ = out.folder_->shown() / out.itemName_;
  if (out.recorded()) {
    if (Status s = out.write(); !s.ok())
      logLine("Files", "work record: " + out.path_.string() + ": " + shownText(s.error().message()));
  }
  return out;
}

// Call only while recorded() holds: records_ is dereferenced unchecked, and it is set and cleared
// together with name_.
Status WorkRecord::write() const {
  auto file = records_->below(name_);
  if (!file.ok()) return file.error();
  // The identity of the records folder goes in so that readRecord can tell a record that was
  // copied elsewhere along with its folder: the copy's folder has another inode.
  const auto [rdev, rino] = idOf(records_->fd());
  json record = {{"kind", kind_},
                 {"tag", tag_},
                 {"where", where_.string()},
                 {"records", {{"dev", static_cast<std::uint64_t>(rdev)}, {"ino", static_cast<std::uint64_t>(rino)}}}};
  if (made_) {
    record["item"] = itemName_;
    record["dev"] = static_cast<std::uint64_t>(dev_);
    record["ino"] = static_cast<std::uint64_t>(ino_);
  }
  return atomicWriteFile(*file, dumpJson(record), 0600);
}

// The member defaults make this an empty record first, so the end() inside the assignment has
// nothing to remove.
WorkRecord::WorkRecord(WorkRecord&& o) noexcept { *this = std::move(o); }

WorkRecord& WorkRecord::operator=(WorkRecord&& o) noexcept {
  if (this != &o) {
    // What this object held is removed first; overwriting the members would lose track of it.
    end();
    records_ = std::move(o.records_);
    folder_ = std::move(o.folder_);
    name_ = std::move(o.name_);
    kind_ = std::move(o.kind_);
    tag_ = std::move(o.tag_);
    itemName_ = std::move(o.itemName_);
    where_ = std::move(o.where_);
    path_ = std::move(o.path_);
    dev_ = o.dev_;
    ino_ = o.ino_;
    made_ = std::exchange(o.made_, false);
    item_ = o.item_;
    // A moved-from string or optional need not be empty, so the source is cleared by hand;
    // otherwise its destructor could still act on the record that now belongs here.
    o.name_.clear();
    o.itemName_.clear();
    o.records_.reset();
    o.folder_.reset();
  }
  return *this;
}

Status WorkRecord::refresh() {
  if (!made_ || !folder_) return Error("工作文件未创建");
  struct stat st {};
  if (::fstatat(folder_->fd(), itemName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Error("stat " + path_.string() + ": " + errnoText(errno));
  if (!isFolderKind(st.st_mode, item_)) return Error("不是普通文件: " + path_.string());
  // Without the new identity end() would see a foreign inode at the name and leave the file
  // behind.
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  return recorded() ? write() : Status();
}

// The item goes before the record: a kill between the two leaves a record whose item is gone,
// which removeItem counts as done. The closing keep() clears the state, so a second call, such as
// the destructor's after an explicit end(), does nothing.
void WorkRecord::end() {
  if (made_ && folder_) {
    struct stat st {};
    // Renamed to its final name, or removed by the job: nothing is left at the name that is ours.
    if (::fstatat(folder_->fd(), itemName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_ && isFolderKind(st.st_mode, item_)) {
      if (Status s = folder_->removeEntry(itemName_); !s.ok())
        logLine("Files", "cannot remove work: " + shownText(s.error().message()));
    }
  }
  if (!name_.empty()) {
    if (Status s = records_->removeEntry(name_); !s.ok()) logLine("Files", "work record: " + s.error().message());
  }
  keep();
}

void WorkRecord::keep() {
  made_ = false;
  name_.clear();
  itemName_.clear();
  records_.reset();
  folder_.reset();
}

namespace {

// Names are collected before the caller changes the folder, so removing or renaming entries cannot
// disturb the iteration. A read error ends the list early with what was found so far.
std::vector<std::string> entryNames(const BeneathPath& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder.path(), ec), end; !ec && it != end; it.increment(ec))
    out.push_back(it->path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Moves a record that cannot be one of ours out of the way, once, keeping the newest few.
void setRecordAside(const BeneathPath& records, const std::string& name, const std::string& why) {
  logLine("Files", "work record set aside (" + why + "): " + (records.shown() / name).string());
  // When the record cannot be moved it is deleted instead, so that the next start does not meet it
  // again.
  auto aside = records.below(kSetAsideRecordsFolder, MakeFolders::All, 0700);
  if (!aside.ok() || !aside->isFolder()) {
    (void)records.removeEntry(name);
    return;
  }
  // The time in microseconds leads the name, so the sorted list from entryNames runs from oldest
  // to newest.
  const std::string to = std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(
                                            std::chrono::system_clock::now().time_since_epoch())
                                            .count()) +
                         "-" + name;
  if (::renameat(records.fd(), name.c_str(), aside->fd(), to.c_str()) != 0) (void)records.removeEntry(name);
  auto kept = entryNames(*aside);
  // Drops the oldest first: with 53 entries it removes indexes 0 to 2 and stops at 53 - 3 = 50.
  // The unsigned difference cannot wrap, as the loop ends once it is 50 or less.
  for (std::size_t i = 0; kept.size() - i > static_cast<std::size_t>(kKeptAside); ++i) (void)aside->removeEntry(kept[i]);
}

struct ReadRecord {
  const WorkShape* shape = nullptr;
  std::string tag, item;
  fs::path where;
  // Empty when the record was written before its item was made.
  std::optional<std::pair<dev_t, ino_t>> id;
  std::string refusal;  // why it is no record of ours
};

ReadRecord readRecord(const BeneathPath& records, const std::string& name, const std::vector<WorkShape>& shapes) {
  ReadRecord out;
  auto refuse = [&](std::string why) {
    out.refusal = std::move(why);
    return out;
  };
  if (name.size() <= kRecordExtension.size() ||
      name.compare(name.size() - kRecordExtension.size(), kRecordExtension.size(), kRecordExtension) != 0)
    return refuse("not a record's name");
  auto file = records.below(name);
  if (!file.ok()) return refuse(shownText(file.error().message()));
  auto text = readFile(*file, kMaxRecordBytes);
  if (!text.ok()) return refuse(shownText(text.error().message()));
  const auto record = parseJson(*text);
  if (!record || !record->is_object()) return refuse("not JSON");
  auto textOf = [&](const char* key) {
    auto it = record->find(key);
    return it != record->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // A missing, negative or non-integer value gives no number, and an empty optional never equals
  // the folder identity compared below, so such a record is refused.
  auto numberOf = [&](const json& j, const char* key) -> std::optional<std::uint64_t> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
  };
  out.tag = textOf("tag");
  if (!isWorkTag(out.tag) || name.rfind(out.tag + ".", 0) != 0) return refuse("its tag is not in its name");
  const std::string kind = textOf("kind");
  for (const auto& s : shapes)
    if (s.kind == kind) out.shape = &s;
  if (out.shape == nullptr) return refuse("no kind of work \"" + kind + "\"");
  const auto [rdev, rino] = idOf(records.fd());
  auto at = record->find("records");
  if (at == record->end() || !at->is_object() || numberOf(*at, "dev") != static_cast<std::uint64_t>(rdev) ||
      numberOf(*at, "ino") != static_cast<std::uint64_t>(rino))
    return refuse("written in another records folder");
  out.where = textOf("where");
  if (out.shape->at == WorkShape::At::TempFolder) {
    std::string s = out.where.string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    out.where = s;
  }
  if (!itemFolder(*out.shape, out.where)) return refuse("its place is not one of its kind");
  out.item = textOf("item");
  const auto dev = numberOf(*record, "dev");
  const auto ino = numberOf(*record, "ino");
  // Item name, device and inode must come together or not at all; a record with only some of them
  // is refused.
  if (!out.item.empty() || dev || ino) {
    if (!dev || !ino || !fitsShape(*out.shape, out.where, out.tag, out.item))
      return refuse("its item is not of its kind");
    out.id = std::make_pair(static_cast<dev_t>(*dev), static_cast<ino_t>(*ino));
  } else if (out.shape->at == WorkShape::At::BesideOutput) {
    // The record was written before the item was made and lacks its name, but output and tag are
    // enough to rebuild it.
    out.item = besideName(*out.shape, out.where, out.tag);
  }
  return out;
}

// Removes a recorded item; false when it is ours and could not be removed (the record stays).
bool removeItem(const ReadRecord& r, int& removed) {
  // Relies on readRecord having accepted the record: it checked that this shape and place give a
  // folder, so the optional is not empty here.
  const fs::path folderPath = *itemFolder(*r.shape, r.where);
  auto folder = pathBeneath(folderPath, {});
  if (!folder.ok() || !folder->isFolder()) return true;  // its folder is gone: so is the item
  if (r.item.empty()) return true;                          // a folder killed before it was made
  const fs::path shown = folderPath / r.item;
  struct stat st {};
  if (::fstatat(folder->fd(), r.item.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;
  bool ours = st.st_uid == ::geteuid() && isFolderKind(st.st_mode, r.shape->item);
  if (r.id) {
    ours = ours && st.st_dev == r.id->first && st.st_ino == r.id->second;
  } else {
    // Killed between making it and recording it: only the empty file just made is the job's.
    ours = ours && r.shape->item == WorkItem::File && st.st_size == 0 && st.st_nlink == 1;
  }
  if (!ours) {
    logLine("Files", "left as it is (not the recorded work item): " + shown.string());
    return true;
  }
  if (Status s = folder->removeEntry(r.item); !s.ok()) {
    logLine("Files", "cannot remove left work: " + shownText(s.error().message()));
    return false;
  }
  ++removed;
  return true;
}

}  // namespace

int removeRecordedWork(const BeneathPath& records, const std::vector<WorkShape>& shapes) {
  if (!records.isFolder()) return 0;
  // A record whose write a kill cut short names nothing yet.
  (void)removeStaleTemporaries(records.shown(), std::chrono::seconds(0));
  int removed = 0;
  for (const auto& name : entryNames(records)) {
    // The set-aside folder lies among the records and would otherwise be read as a bad record and
    // moved into itself.
    if (name == kSetAsideRecordsFolder || isAtomicWriteTemporary(name)) continue;
    const ReadRecord r = readRecord(records, name, shapes);
    if (!r.refusal.empty()) {
      setRecordAside(records, name, r.refusal);
      continue;
    }
    // A record whose item could not be removed stays, so the next start tries again.
    if (removeItem(r, removed)) (void)records.removeEntry(name);
  }
  if (removed > 0) logLine("Files", "removed " + std::to_string(removed) + " work items that killed jobs left");
  return removed;
}

}  // namespace q
