#include "library/accounts.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/log.h"
#include "core/numbers.h"
#include "core/op_result.h"
#include "core/time_text.h"
#include "library/browsers.h"
#include "library/settings.h"
#include "platform/window.h"
#include "shell/app.h"
#include "shell/paths.h"

namespace q {

namespace fs = std::filesystem;

namespace {

const PlatformDef kPlatforms[] = {
    {"douyin", "抖音创作服务平台", "https://creator.douyin.com/", "#000000"},
    {"bilibili", "哔哩哔哩创作中心", "https://member.bilibili.com/platform/upload/frame", "#FB7299"},
    {"xiaohongshu", "小红书创作服务平台", "https://creator.xiaohongshu.com/publish/publish", "#FF2442"},
    {"wechat", "视频号助手", "https://channels.weixin.qq.com/platform/post/create", "#07C160"},
    {"kuaishou", "快手创作者中心", "https://cp.kuaishou.com/article/publish/video", "#FF5000"},
    {"xigua", "西瓜视频创作平台", "https://studio.ixigua.com/", "#FF0E0E"},
    {"youtube", "YouTube Studio", "https://studio.youtube.com/", "#FF0000"},
};

constexpr const char* kAccountsFile = "platform_accounts.json";
// A list of a few hundred bytes an account: the JSON stores' bound is ample, and a write past it
// is refused, so nothing saved stops a later read.
constexpr std::size_t kAccountsMaxBytes = kStoreMaxBytes;

fs::path dataRoot() {
  const auto& r = librarySettings().dataRoot;
  return r.empty() ? quimbrelDataRoot() : fs::path(r);
}

constexpr const char* kProfilesFolder = "platform-accounts";

// `rel` below the data root's profiles folder: the data root is one of the program's own folders
// (followed when it is a link), nothing below it is; folders are made 0700.
Result<BeneathPath> profilesPlace(const fs::path& rel, MakeFolders make) {
  return pathBeneath(dataRoot(), fs::path(kProfilesFolder) / rel, make, 0700, "数据");
}

// The account's profile folder, for a valid id only; never a stored path.
Result<BeneathPath> accountProfilePlace(const std::string& id, MakeFolders make) {
  if (!isValidAccountId(id)) return Error("账号ID无效：" + id);
  return profilesPlace(id, make);
}

// What the reader takes: an object whose "accounts", when there, is a list of objects.
bool isAccountsText(std::string_view text) {
  const auto j = parseJson(text);
  if (!j || !j->is_object()) return false;
  const auto it = j->find("accounts");
  if (it == j->end()) return true;
  return it->is_array() && std::all_of(it->begin(), it->end(), [](const json& a) { return a.is_object(); });
}

// The accounts kept in `file`, reached through its folder held open; the caller holds its
// StoreLock. A damaged file is set aside and the list begins empty; any other failure to read is
// an error, and the file stays.
Result<std::vector<PlatformAccount>> readAccounts(const BeneathPath& file) {
  std::vector<PlatformAccount> list;
  auto read = readStore(file, isAccountsText, kAccountsMaxBytes);
  if (!read.ok()) return read.error();
  if (!read->text) return list;
  const auto j = parseJson(*read->text);
  if (const auto it = j->find("accounts"); it != j->end())
    for (const auto& a : *it) list.push_back(PlatformAccount::fromJson(a));
  return list;
}

// The owner's accounts file, reached through the owner's folder (so the lock beside it is taken
// there); none when the owner has no folder, and so no accounts.
Result<std::optional<BeneathPath>> accountsFileOf(const std::string& owner) {
  return fileIfThere(userDataPlace(owner), kAccountsFile);
}

// The accounts the owner's store names, read under its lock: an add under way holds that lock
// from before it makes its profile folder until its list is saved.
Result<std::vector<PlatformAccount>> accountsOf(const std::string& owner) {
  auto file = accountsFileOf(owner);
  if (!file.ok()) return file.error();
  if (!*file) return std::vector<PlatformAccount>();
  StoreLock lock(**file);
  return readAccounts(**file);
}

// The user's accounts file for a change. The user's folder is made first: the change then holds
// the lock file beside the store, which another copy of the program waits on too.
Result<BeneathPath> accountsFileForChange(const std::string& userId) {
  (void)migrateLegacyUserDataIfNeeded(userId);
  return userDataPlace(userId, kAccountsFile, MakeFolders::Parents);
}

// Writes the whole list into `file`, renamed into the folder held open: a link planted at the
// name is replaced, never written through.
Status writeAccounts(const BeneathPath& file, const std::vector<PlatformAccount>& list) {
  ordered_json arr = ordered_json::array();
  for (const auto& a : list) arr.push_back(a.toJson());
  ordered_json doc;
  doc["accounts"] = arr;
  const std::string text = doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
  if (text.size() > kAccountsMaxBytes)
    return Status(Error("文件过大（上限 " + sizeText(kAccountsMaxBytes) + "）: " + file.shown().string()));
  if (!isAccountsText(text)) return Status(Error(std::string(kAccountsFile) + ": the list would not read back"));
  return atomicWriteFile(file, text, 0600);
}

// The owners of every store that names profile folders: the shared one of the settings folder
// ("") and each user's folder (real folders only).
std::vector<std::string> allAccountOwners() {
  std::vector<std::string> out{""};
  auto users = userDataPlace("", "users");
  if (!users.ok() || !users->isFolder()) return out;
  std::error_code ec;
  for (fs::directory_iterator it(users->path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const std::string name = it->path().filename().string();
    if (isValidUserId(name) && it->symlink_status(sec).type() == fs::file_type::directory) out.push_back(name);
  }
  return out;
}

// Ids among `candidates` that a set-aside copy of the owner's store mentions: whoever mends the
// copy gets those accounts back, so their sign-ins stay.
void addIdsOfDamagedCopies(const std::string& owner, const std::vector<std::string>& candidates,
                           std::set<std::string>& named) {
  auto folder = userDataPlace(owner);
  if (!folder.ok() || !folder->isFolder()) return;
  const std::string prefix = std::string(kAccountsFile) + ".damaged-";
  std::error_code ec;
  for (fs::directory_iterator it(folder->path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    auto copy = folder->below(name);
    if (!copy.ok()) continue;
    auto text = readFile(*copy, kAccountsMaxBytes);
    if (!text.ok()) continue;
    for (const auto& id : candidates)
      if (text->find('"' + id + '"') != std::string::npos) named.insert(id);
  }
}

// Removes the profile folders that no account of any user names: what an add killed between
// making its folder and saving the list leaves. The folders are listed before the stores are
// read, and an add holds its store's lock from before it makes its folder until the list is
// saved: the folder of an add under way in another copy is always found named. A store that
// cannot be read stops the sweep, since the folders it names are unknown.
void removeOrphanProfiles() {
  auto parent = profilesPlace({}, MakeFolders::None);
  if (!parent.ok() || !parent->isFolder()) return;
  std::vector<std::string> candidates;
  std::error_code ec;
  for (fs::directory_iterator it(parent->path(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    const std::string name = it->path().filename().string();
    if (isValidAccountId(name) && it->symlink_status(sec).type() == fs::file_type::directory)
      candidates.push_back(name);
  }
  if (candidates.empty()) return;
  std::set<std::string> named;
  for (const auto& owner : allAccountOwners()) {
    auto list = accountsOf(owner);
    if (!list.ok()) {
      logLine("Accounts", "profile folders left as they are: " + list.error().message());
      return;
    }
    for (const auto& a : *list) named.insert(a.id);
    addIdsOfDamagedCopies(owner, candidates, named);
  }
  for (const auto& id : candidates) {
    if (named.count(id) != 0) continue;
    // Removed through the profiles folder held open: a link inside is removed, never followed.
    auto dir = parent->below(id);
    if (!dir.ok() || !dir->isFolder()) continue;
    (void)dir->remove();
    logLine("Accounts", "removed profile folder without an account: " + dir->shown().string());
  }
}

// {"data", "error", "success"}, the records in their own key order.
std::string answer(bool ok, const std::string& error, const ordered_json* data) {
  ordered_json j;
  if (data != nullptr) j["data"] = *data;
  j["error"] = error;
  j["success"] = ok;
  return dumpJson(j);
}

std::string failWith(const std::string& e, bool withData) {
  const ordered_json null = nullptr;
  return answer(false, e, withData ? &null : nullptr);
}

const PlatformAccount* findAccount(const std::vector<PlatformAccount>& list, const std::string& id) {
  for (const auto& a : list)
    if (a.id == id) return &a;
  return nullptr;
}

// Sets "lastOpenAt" to now, reading the file again under its lock; failures are ignored.
void touchLastOpen(const std::string& userId, const std::string& id) {
  auto file = accountsFileForChange(userId);
  if (!file.ok()) return;
  StoreLock lock(*file);
  if (!lock.status().ok()) return;
  auto list = readAccounts(*file);
  if (!list.ok()) return;
  bool found = false;
  for (auto& a : *list)
    if (a.id == id) {
      a.lastOpenAt = localTimeText();
      found = true;
    }
  if (found) (void)writeAccounts(*file, *list);
}

// Starts the account's browser and registers it under the claim `serial`.
Status launchAndRegister(App& app, const PlatformAccount& acc, std::uint64_t serial) {
  if (!isValidAccountId(acc.id)) {
    releaseAccountClaim(app.library.accountBrowsers, acc.id, serial);
    return Status(Error("账号ID无效：" + acc.id));
  }
  auto dir = accountProfilePlace(acc.id, MakeFolders::All);
  if (!dir.ok()) {
    releaseAccountClaim(app.library.accountBrowsers, acc.id, serial);
    return Status(Error("创建账号数据目录失败：" + dir.error().message()));
  }
  // The browser is a program of its own that keeps its profile folder's name for as long as it
  // runs (and hands over to one already running on it by that name): it is given the name, the
  // folder having just been made or found a real folder of the profiles folder.
  auto p = launchAccountBrowser(acc, dir->shown().string());
  if (!p.ok()) {
    releaseAccountClaim(app.library.accountBrowsers, acc.id, serial);
    return Status(p.error());
  }
  registerAccountBrowser(app.library.accountBrowsers, acc.id, serial, *p);
  return Status::OK();
}

struct Loaded {
  std::vector<PlatformAccount> list;
  PlatformAccount account;
};

// Checks the id, loads, and finds the account.
Result<Loaded> loadAccount(const std::string& userId, const std::string& rawId) {
  const std::string id = trimCopy(rawId);
  if (id.empty()) return Error("账号ID不能为空");
  removeOrphanProfiles();
  (void)migrateLegacyUserDataIfNeeded(userId);
  auto list = loadPlatformAccounts(userId);
  if (!list.ok()) return list.error();
  const PlatformAccount* a = findAccount(*list, id);
  if (a == nullptr) return Error("账号不存在");
  return Loaded{*list, *a};
}

}  // namespace

ordered_json PlatformAccount::toJson() const {
  ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["platform"] = platform;
  j["platformCn"] = platformCn;
  j["loginUrl"] = loginUrl;
  j["dataDir"] = dataDir;
  j["createdAt"] = createdAt;
  j["lastOpenAt"] = lastOpenAt;
  return j;
}

PlatformAccount PlatformAccount::fromJson(const json& j) {
  PlatformAccount a;
  a.id = jsonString(j, "id");
  a.name = jsonString(j, "name");
  a.platform = jsonString(j, "platform");
  a.platformCn = jsonString(j, "platformCn");
  a.loginUrl = jsonString(j, "loginUrl");
  a.dataDir = jsonString(j, "dataDir");
  a.createdAt = jsonString(j, "createdAt");
  a.lastOpenAt = jsonString(j, "lastOpenAt");
  return a;
}

std::vector<PlatformDef> supportedPlatforms() {
  std::vector<PlatformDef> out(std::begin(kPlatforms), std::end(kPlatforms));
  for (auto& p : out) {
    const auto& over = librarySettings().loginUrls;
    if (auto it = over.find(p.key); it != over.end()) p.loginUrl = it->second;
  }
  return out;
}

bool isValidAccountId(const std::string& id) {
  if (id.empty() || id.size() > 32) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string genAccountID() {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char b[6];
  if (RAND_bytes(b, sizeof b) == 1) {
    std::string id;
    for (unsigned char c : b) id += alphabet[c % 36];
    return id;
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch()).count();
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06llX", static_cast<unsigned long long>(ns % 0xFFFFFF));
  return buf;
}

Result<std::vector<PlatformAccount>> loadPlatformAccounts(const std::string& userId) {
  if (auto dir = userDataDir(userId); !dir.ok()) return dir.error();
  return accountsOf(userId);
}

Status savePlatformAccounts(const std::string& userId, const std::vector<PlatformAccount>& list) {
  auto file = userDataPlace(userId, kAccountsFile, MakeFolders::Parents);
  if (!file.ok()) return Status(file.error());
  return writeAccounts(*file, list);
}

Result<std::string> findBrowserExecutable() {
  const auto& over = librarySettings().browserPath;
  std::vector<std::string> candidates;
  if (!over.empty()) candidates = {over};
  else
    candidates = {"/usr/bin/microsoft-edge", "/usr/bin/microsoft-edge-stable", "/usr/bin/google-chrome",
                  "/usr/bin/google-chrome-stable", "/usr/bin/chromium"};
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return c;
  }
  return Error("未找到 Edge 或 Chrome 浏览器，请先安装 Microsoft Edge 或 Google Chrome");
}

std::string ListSupportedPlatforms() {
  ordered_json rows = ordered_json::array();
  for (const auto& p : supportedPlatforms()) {
    ordered_json r;
    r["key"] = p.key;
    r["name"] = p.name;
    r["loginUrl"] = p.loginUrl;
    r["color"] = p.color;
    rows.push_back(r);
  }
  return answer(true, "", &rows);
}

std::string ListPlatformAccounts(App& app, const std::string& userId) {
  removeOrphanProfiles();
  (void)migrateLegacyUserDataIfNeeded(userId);
  auto list = loadPlatformAccounts(userId);
  if (!list.ok()) return failWith(list.error().message(), true);
  ordered_json rows = ordered_json::array();
  for (const auto& a : *list) {
    ordered_json r = a.toJson();
    auto& t = *app.library.accountBrowsers.table;
    std::lock_guard<std::mutex> lk(t.mu);
    auto it = t.byId.find(a.id);
    r["running"] = it != t.byId.end() && it->second.process && !it->second.process->ended();
    rows.push_back(r);
  }
  return answer(true, "", &rows);
}

std::string AddPlatformAccount(const std::string& userId, const std::string& rawName, const std::string& platformKey) {
  const std::string name = trimCopy(rawName);
  if (name.empty()) return failWith("账号名称不能为空", true);
  const std::string key = lowerAscii(trimCopy(platformKey));
  const PlatformDef* def = nullptr;
  const auto platforms = supportedPlatforms();
  for (const auto& p : platforms)
    if (p.key == key) def = &p;
  if (def == nullptr) return failWith("不支持的平台：" + key, true);
  removeOrphanProfiles();
  auto file = accountsFileForChange(userId);
  if (!file.ok()) return failWith(file.error().message(), true);
  StoreLock lock(*file);
  if (!lock.status().ok()) return failWith(lock.status().error().message(), true);
  auto list = readAccounts(*file);
  if (!list.ok()) return failWith(list.error().message(), true);
  auto profiles = profilesPlace({}, MakeFolders::All);
  if (!profiles.ok()) return failWith("创建账号数据目录失败：" + profiles.error().message(), true);
  // Ids are unique per user only: the new one's folder must not exist yet (another user's). The
  // folder is made before the list names it, all under the store's lock: a kill leaves at most a
  // folder without an account (removed by the next sweep), never an account without a folder.
  // It is made in the profiles folder held open, whatever its name comes to point at.
  PlatformAccount acc;
  std::string dir;
  for (int attempt = 0; attempt < 64 && dir.empty(); ++attempt) {
    const std::string id = genAccountID();
    if (findAccount(*list, id) != nullptr || !isValidAccountId(id)) continue;
    const fs::path shown = profiles->shown() / id;
    if (::mkdirat(profiles->fd(), id.c_str(), 0700) == 0) {
      acc.id = id;
      dir = shown.string();
    } else if (errno != EEXIST) {
      return failWith("创建账号数据目录失败：mkdir " + shown.string() + ": " + errnoText(errno), true);
    }
  }
  if (dir.empty()) return failWith("创建账号数据目录失败：no free account id", true);
  acc.name = name;
  acc.platform = key;
  acc.platformCn = def->name;
  acc.loginUrl = def->loginUrl;
  acc.dataDir = dir;
  acc.createdAt = localTimeText();
  list->push_back(acc);
  if (auto st = writeAccounts(*file, *list); !st.ok()) {
    if (auto made = profiles->below(acc.id); made.ok()) (void)made->remove();
    return failWith(st.error().message(), true);
  }
  const ordered_json data = acc.toJson();
  return answer(true, "", &data);
}

std::string OpenPlatformAccount(App& app, const std::string& userId, const std::string& accountId) {
  auto l = loadAccount(userId, accountId);
  if (!l.ok()) return failWith(l.error().message(), false);
  std::uint64_t serial = 0;
  if (!claimAccountBrowser(app.library.accountBrowsers, l->account.id, &serial)) {
    return failWith("该账号浏览器已在运行，请切换到已打开的窗口", false);
  }
  if (auto st = launchAndRegister(app, l->account, serial); !st.ok()) return failWith(st.error().message(), false);
  touchLastOpen(userId, l->account.id);
  return answer(true, "", nullptr);
}

std::string RefreshAccountLogin(App& app, const std::string& userId, const std::string& accountId) {
  auto l = loadAccount(userId, accountId);
  if (!l.ok()) return failWith(l.error().message(), false);
  const std::string id = l->account.id;
  stopAccountBrowser(app.library.accountBrowsers, id);
  // Emptied and made again through the profiles folder held open: no link inside is followed.
  auto old = accountProfilePlace(id, MakeFolders::Parents);
  Status mk = old.ok() ? old->remove() : Status(old.error());
  if (mk.ok()) {
    auto made = accountProfilePlace(id, MakeFolders::All);
    if (!made.ok()) mk = made.error();
  }
  if (!mk.ok()) return failWith("重置账号数据目录失败：" + mk.error().message(), false);
  std::uint64_t serial = 0;
  if (!claimAccountBrowser(app.library.accountBrowsers, id, &serial)) {
    return failWith("该账号浏览器已在运行，请切换到已打开的窗口", false);
  }
  if (auto st = launchAndRegister(app, l->account, serial); !st.ok()) return failWith(st.error().message(), false);
  touchLastOpen(userId, id);
  return answer(true, "", nullptr);
}

std::string UpdatePlatformAccount(const std::string& userId, const std::string& accountId, const std::string& rawName) {
  const std::string id = trimCopy(accountId);
  const std::string name = trimCopy(rawName);
  if (id.empty()) return failWith("账号ID不能为空", true);
  if (name.empty()) return failWith("账号名称不能为空", true);
  removeOrphanProfiles();
  auto file = accountsFileForChange(userId);
  if (!file.ok()) return failWith(file.error().message(), true);
  StoreLock lock(*file);
  if (!lock.status().ok()) return failWith(lock.status().error().message(), true);
  auto list = readAccounts(*file);
  if (!list.ok()) return failWith(list.error().message(), true);
  PlatformAccount* acc = nullptr;
  for (auto& a : *list)
    if (a.id == id) acc = &a;
  if (acc == nullptr) return failWith("账号不存在", true);
  acc->name = name;
  if (auto st = writeAccounts(*file, *list); !st.ok()) return failWith(st.error().message(), true);
  const ordered_json data = acc->toJson();
  return answer(true, "", &data);
}

std::string RemovePlatformAccount(App& app, const std::string& userId, const std::string& accountId) {
  const std::string id = trimCopy(accountId);
  if (id.empty()) return failWith("账号ID不能为空", false);
  removeOrphanProfiles();
  auto file = accountsFileForChange(userId);
  if (!file.ok()) return failWith(file.error().message(), false);
  StoreLock lock(*file);
  if (!lock.status().ok()) return failWith(lock.status().error().message(), false);
  auto list = readAccounts(*file);
  if (!list.ok()) return failWith(list.error().message(), false);
  if (findAccount(*list, id) == nullptr) return failWith("账号不存在", false);
  stopAccountBrowser(app.library.accountBrowsers, id);
  // The folder comes from the checked id, never from the stored "dataDir", and is removed through
  // the profiles folder held open, no link followed.
  if (auto dir = accountProfilePlace(id, MakeFolders::None); dir.ok()) (void)dir->remove();
  std::vector<PlatformAccount> kept;
  for (auto& a : *list)
    if (a.id != id) kept.push_back(a);
  if (auto st = writeAccounts(*file, kept); !st.ok()) return failWith(st.error().message(), false);
  return answer(true, "", nullptr);
}

}  // namespace q
