#include "core/work_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <vector>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/json.h"
#include "core/log.h"

namespace q {

namespace {

constexpr std::string_view kTemplateTail = "XXXXXX";
constexpr std::size_t kMinTag = 12;
constexpr std::size_t kMaxRecordBytes = 16 * 1024;

std::atomic<unsigned long> gRecords{0};

bool isTagChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

bool isTemplate(std::string_view leaf) {
  return leaf.size() > kTemplateTail.size() && leaf.substr(leaf.size() - kTemplateTail.size()) == kTemplateTail;
}

// What mkdtemp and mkstemp put in place of the template's tail.
bool madeOf(std::string_view name, std::string_view templ) {
  const std::size_t head = templ.size() - kTemplateTail.size();
  if (name.size() != templ.size() || name.substr(0, head) != templ.substr(0, head)) return false;
  return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(head), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  });
}

// The names in `folder` that the recorded leaf stands for.
std::vector<std::string> namesFor(const BeneathPath& folder, const std::string& leaf) {
  if (!isTemplate(leaf)) return {leaf};
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder.path(), ec), end; !ec && it != end; it.increment(ec))
    if (const std::string n = it->path().filename().string(); madeOf(n, leaf)) out.push_back(n);
  return out;
}

// Removes the recorded item; true when its record may go (the item is gone, or is not the
// record's to remove).
bool removeItem(const fs::path& place, WorkItem kind, int& removed) {
  // The folder holding the item is reached as the job reached it; the item itself is never
  // followed.
  auto folder = pathBeneath(place.parent_path(), {});
  if (!folder.ok()) {
    logLine("Files", "work record: " + folder.error().message());
    return folder.error().is(ErrorKind::NotFound);
  }
  if (!folder->isFolder()) return true;
  bool done = true;
  for (const auto& name : namesFor(*folder, place.filename().string())) {
    const fs::path shown = place.parent_path() / name;
    struct stat st {};
    if (::fstatat(folder->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const bool fits = S_ISLNK(st.st_mode) || (kind == WorkItem::Folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
    if (st.st_uid != ::geteuid() || !fits) {
      logLine("Files", "left as it is (not the recorded work item): " + shown.string());
      continue;
    }
    if (Status s = folder->removeEntry(name); !s.ok()) {
      logLine("Files", "cannot remove left work: " + s.error().message());
      done = false;
      continue;
    }
    ++removed;
  }
  return done;
}

}  // namespace

bool isRecordableWork(const fs::path& place, std::string_view mark, std::string_view tag) {
  if (!place.is_absolute() || place != place.lexically_normal()) return false;
  const std::string leaf = place.filename().string();
  if (leaf.empty() || leaf == "." || leaf == "..") return false;
  if (tag.size() < kMinTag || !std::all_of(tag.begin(), tag.end(), isTagChar)) return false;
  if (mark.empty() || mark.find('/') != std::string_view::npos || mark.find('\0') != std::string_view::npos)
    return false;
  const std::string_view named =
      isTemplate(leaf) ? std::string_view(leaf).substr(0, leaf.size() - kTemplateTail.size()) : std::string_view(leaf);
  return named.find(tag) != std::string_view::npos && named.find(mark) != std::string_view::npos;
}

WorkRecord::WorkRecord(const BeneathPath& records, const fs::path& place, std::string_view mark,
                       std::string_view tag, WorkItem kind) {
  if (!isRecordableWork(place, mark, tag)) {
    logLine("Files", "not recorded (not a work item's name): " + place.string());
    return;
  }
  if (!records.isFolder()) {
    logLine("Files", "not recorded (no record folder): " + place.string());
    return;
  }
  const std::string name =
      std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++gRecords) + ".json";
  const json record = {{"place", place.string()}, {"mark", mark}, {"tag", tag}, {"folder", kind == WorkItem::Folder}};
  if (Status s = atomicWriteFile(records.path() / name, dumpJson(record), 0600); !s.ok()) {
    logLine("Files", "not recorded: " + place.string() + ": " + shownText(s.error().message()));
    return;
  }
  records_ = records;
  name_ = name;
}

WorkRecord::WorkRecord(WorkRecord&& o) noexcept : records_(std::move(o.records_)), name_(std::move(o.name_)) {
  o.name_.clear();
  o.records_.reset();
}

WorkRecord& WorkRecord::operator=(WorkRecord&& o) noexcept {
  if (this != &o) {
    end();
    records_ = std::move(o.records_);
    name_ = std::move(o.name_);
    o.name_.clear();
    o.records_.reset();
  }
  return *this;
}

void WorkRecord::end() {
  if (name_.empty()) return;
  if (Status s = records_->removeEntry(name_); !s.ok()) logLine("Files", "work record: " + s.error().message());
  keep();
}

void WorkRecord::keep() {
  name_.clear();
  records_.reset();
}

int removeRecordedWork(const BeneathPath& records) {
  if (!records.isFolder()) return 0;
  // A record whose write a kill cut short names nothing yet.
  (void)removeStaleTemporaries(records.shown(), std::chrono::seconds(0));
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(records.path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string n = it->path().filename().string();
    if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  int removed = 0;
  for (const auto& name : names) {
    bool drop = true;
    auto file = records.below(name);
    auto text = file.ok() ? readRegularFile(file->path(), kMaxRecordBytes) : Result<std::string>(file.error());
    const auto record = text.ok() ? parseJson(*text) : std::nullopt;
    auto field = [&](const char* key) -> const json* {
      if (!record || !record->is_object()) return nullptr;
      auto it = record->find(key);
      return it == record->end() ? nullptr : &*it;
    };
    auto textOf = [&](const char* key) {
      const json* v = field(key);
      return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    const fs::path place = textOf("place");
    const json* folder = field("folder");
    const WorkItem kind = folder && *folder == true ? WorkItem::Folder : WorkItem::File;
    if (!text.ok()) {
      logLine("Files", "work record unread: " + shownText(text.error().message()));
      drop = false;
    } else if (!isRecordableWork(place, textOf("mark"), textOf("tag"))) {
      logLine("Files", "work record dropped (names no work item): " + (records.shown() / name).string());
    } else {
      drop = removeItem(place, kind, removed);
    }
    if (drop) (void)records.removeEntry(name);
  }
  if (removed > 0) logLine("Files", "removed " + std::to_string(removed) + " work items that killed jobs left");
  return removed;
}

}  // namespace q
