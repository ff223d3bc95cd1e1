#include "shell/auth_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>

#include "core/files.h"
#include "core/op_result.h"
#include "core/sqlite.h"
#include "platform/secret_seal.h"
#include "shell/paths.h"

namespace q {

namespace {

constexpr const char* kPasswordPurpose = "app.db/app_settings/remember_password";
constexpr const char* kSessionPurpose = "auth.db/auth/auth_data";

// What keeps a store file from being used, where SQLite's own words ("disk I/O error", "attempt
// to write a readonly database", "unable to open database file") say neither: looked at by its
// name in the folder held open, never opened (closing a descriptor of a database file would drop
// the locks SQLite holds on it).
struct InTheWay {
  std::string what;
  bool notRegular = false;
};
std::optional<InTheWay> whatStopsTheFile(const BeneathPath& file) {
  if (file.parentFd() < 0) return std::nullopt;
  struct statx sx {};
  if (::statx(file.parentFd(), file.name().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MODE | STATX_NLINK, &sx) != 0)
    return std::nullopt;
  const mode_t type = sx.stx_mode & S_IFMT;
  if (type == S_IFLNK) return InTheWay{"是链接", true};
  if (type == S_IFDIR) return InTheWay{"是文件夹", true};
  if (type == S_IFIFO) return InTheWay{"是命名管道", true};
  if (type == S_IFCHR || type == S_IFBLK) return InTheWay{"是设备文件", true};
  if (type == S_IFSOCK) return InTheWay{"是套接字", true};
  if (type != S_IFREG) return InTheWay{"", true};
  if (sx.stx_nlink > 1) return InTheWay{"有多个硬链接"};
  if ((sx.stx_attributes_mask & STATX_ATTR_IMMUTABLE) && (sx.stx_attributes & STATX_ATTR_IMMUTABLE))
    return InTheWay{"被设为不可更改"};
  if ((sx.stx_attributes_mask & STATX_ATTR_APPEND) && (sx.stx_attributes & STATX_ATTR_APPEND))
    return InTheWay{"只能追加写入"};
  if (::faccessat(file.parentFd(), file.name().c_str(), R_OK | W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
    return InTheWay{"没有读写权限"};
  if (::faccessat(file.parentFd(), ".", W_OK, AT_EACCESS) != 0) return InTheWay{"所在文件夹不可写入"};
  return std::nullopt;
}

// A failure of the store `file` in words its user can act on: the file named, and what it is
// where that is what stands in the way.
Error storeError(const char* file, const Error& e) {
  auto place = userDataPlace("", file);
  if (!place.ok()) return e;
  std::string m = e.message();
  const std::string shown = place->shown().string();
  if (m.find(shown) == std::string::npos) m = shown + ": " + m;
  if (auto in = whatStopsTheFile(*place)) {
    std::string add = in->what;
    if (in->notRegular && m.find("不是普通文件") == std::string::npos)
      add = add.empty() ? "不是普通文件" : "不是普通文件，" + add;
    if (!add.empty() && (in->what.empty() || m.find(in->what) == std::string::npos)) m += "（" + add + "）";
  }
  return Error(m, e.kind());
}

// Opens one store: folder 0700, file 0600, busy timeout, the table made when missing; a damaged
// file is set aside and a new store begins (the page is told). The store is reached through the
// settings folder held open (which may itself be a link), with no link followed below it. The
// stores hold a few rows, so the schema reads all of them (the key index, the table, every value):
// damage that came after this process's first check shows at an open, where it is set aside, not
// as a failing statement from then on. Overwritten values are zeroed on disk, so an old unsealed
// row leaves nothing readable.
Result<SqliteDb> openStore(const char* file, const char* table) {
  auto place = userDataPlace("", file, MakeFolders::Parents);
  if (!place.ok()) return place.error();
  const std::string t = table;
  StoreKind kind;
  kind.schema = "PRAGMA secure_delete=ON; CREATE TABLE IF NOT EXISTS " + t +
                " (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT ''); "
                "SELECT count(*) FROM " + t + "; SELECT sum(length(value)) FROM " + t + " NOT INDEXED";
  // Each sign-in store is known as ours by its mark ("QAUT", "QAPP"); version 1 is today's shape.
  kind.applicationId = std::string_view(file) == "auth.db" ? 0x51415554 : 0x51415050;
  kind.version = 1;
  kind.upgrades = {nullptr};
  auto store = openStoreDatabase(*place, kind);
  if (!store.ok()) return store.error();
  return std::move(store->db);
}

// A store to read: none where no file is there yet, so a read never makes one (and never fails
// on a full disk or a read-only folder where nothing is stored).
Result<std::optional<SqliteDb>> openStoreToRead(const char* file, const char* table) {
  auto place = userDataPlace("", file);
  if (!place.ok()) return place.error();
  if (!place->exists()) return std::optional<SqliteDb>();
  auto db = openStore(file, table);
  if (!db.ok()) return db.error();
  return std::optional<SqliteDb>(std::move(*db));
}

// The sealer of this user's stores, its key "seal.key" in the settings folder. To seal, the
// folder is made (0700) where it is not there yet; to open, nothing is made.
Result<SecretSealer> sealer(MakeFolders make) {
  auto folder = userDataPlace("", {}, make);
  if (!folder.ok()) return folder.error();
  return SecretSealer(std::move(*folder));
}

Result<std::string> seal(std::string_view plain, const char* purpose) {
  auto s = sealer(MakeFolders::All);
  if (!s.ok()) return s.error();
  return s->seal(plain, purpose);
}

SecretSealer::Opened unseal(std::string_view stored, const char* purpose) {
  auto s = sealer(MakeFolders::None);
  if (!s.ok()) {
    SecretSealer::Opened out;
    out.failed = s.error();
    return out;
  }
  return s->open(stored, purpose);
}

Status putValue(SqliteDb& db, const char* table, const std::string& key, const std::string& value) {
  auto st = db.prepare(std::string("INSERT OR REPLACE INTO ") + table + " (key, value) VALUES (?, ?)");
  if (!st.ok()) return Status(st.error());
  st->bind(1, key).bind(2, value);
  return st->run();
}

// Seals an unsealed value in place, unless another writer changed the row meanwhile.
void resealLegacy(const char* file, const char* table, const std::string& key, const std::string& plain,
                  const char* purpose) {
  auto sealed = seal(plain, purpose);
  if (!sealed.ok()) return;
  (void)writeStore([&] { return openStore(file, table); }, [&](SqliteDb& db) {
    auto st = db.prepare(std::string("UPDATE ") + table + " SET value = ? WHERE key = ? AND value = ?");
    if (!st.ok()) return Status(st.error());
    st->bind(1, *sealed).bind(2, key).bind(3, plain);
    return st->run();
  });
}

// The session as LoadAuthData gives it to the page: a JSON object, or null for none.
std::optional<json> parseSession(std::string_view text) {
  auto j = parseJson(text);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  return j;
}

}  // namespace

// Both rows in one transaction: a kill between them must never leave an account with another
// account's password. Sealing comes first, so a seal failure writes nothing.
Status SaveRememberedCredentials(const std::string& account, const std::string& password) {
  auto sealed = seal(password, kPasswordPurpose);
  if (!sealed.ok()) return Status(sealed.error());
  Status s = writeStore([] { return openStore("app.db", "app_settings"); }, [&](SqliteDb& db) {
    Status put = putValue(db, "app_settings", "remember_account", account);
    if (put.ok()) put = putValue(db, "app_settings", "remember_password", *sealed);
    return put;
  });
  if (!s.ok()) return storeError("app.db", s.error());
  return s;
}

Status ClearRememberedCredentials() {
  Status s = writeStore([] { return openStore("app.db", "app_settings"); }, [](SqliteDb& db) {
    return db.exec("DELETE FROM app_settings WHERE key IN ('remember_account', 'remember_password')");
  });
  if (!s.ok()) return storeError("app.db", s.error());
  return s;
}

Result<json> GetRememberedCredentials() {
  json out = {{"account", ""}, {"password", ""}};
  auto store = openStoreToRead("app.db", "app_settings");
  if (!store.ok()) return storeError("app.db", store.error());
  if (!*store) return out;
  SqliteDb* db = &**store;
  auto st = db->prepare("SELECT key, value FROM app_settings WHERE key IN ('remember_account', 'remember_password')");
  if (!st.ok()) return storeError("app.db", st.error());
  std::string legacyPassword;
  bool reseal = false;
  for (;;) {
    // A failed read is the failure, never an empty pair that looks like nothing was remembered.
    auto row = st->step();
    if (!row.ok()) return storeError("app.db", row.error());
    if (!*row) break;
    const std::string key = st->text(0);
    const std::string value = st->text(1);
    if (key == "remember_account") {
      out["account"] = value;
    } else {
      auto opened = unseal(value, kPasswordPurpose);
      if (opened.failed) return Error::wrap("读取密钥失败: ", *opened.failed);
      if (!opened.value) continue;  // sealed elsewhere: no value
      out["password"] = *opened.value;
      if (opened.legacyPlain) {
        reseal = true;
        legacyPassword = value;
      }
    }
  }
  st = SqliteStmt();
  store = std::optional<SqliteDb>();
  if (reseal) resealLegacy("app.db", "app_settings", "remember_password", legacyPassword, kPasswordPurpose);
  return out;
}

std::string SaveAuthData(const std::string& text) {
  OpResult r;
  // Never what LoadAuthData could not read back at every start; what was stored stays.
  if (auto deep = jsonTooDeep(text)) return r.fail("保存认证数据失败: " + *deep);
  if (!parseSession(text)) return r.fail("保存认证数据失败: 认证数据不是JSON对象");
  auto sealed = seal(text, kSessionPurpose);
  if (!sealed.ok()) return r.fail(sealed.error().message());
  Status s = writeStore([] { return openStore("auth.db", "auth"); },
                        [&](SqliteDb& db) { return putValue(db, "auth", "auth_data", *sealed); });
  if (!s.ok()) return r.fail(storeError("auth.db", s.error()).message());
  return r.succeed();
}

std::string LoadAuthData() {
  OpResult r(json{{"data", nullptr}});
  auto store = openStoreToRead("auth.db", "auth");
  if (!store.ok()) return r.fail(storeError("auth.db", store.error()).message());
  if (!*store) return r.succeed();
  SqliteDb* db = &**store;
  auto st = db->prepare("SELECT value FROM auth WHERE key = 'auth_data'");
  if (!st.ok()) return r.fail(storeError("auth.db", st.error()).message());
  auto row = st->step();
  if (!row.ok()) return r.fail(storeError("auth.db", row.error()).message());
  if (!*row) return r.succeed();
  const std::string stored = st->text(0);
  st = SqliteStmt();
  auto opened = unseal(stored, kSessionPurpose);
  if (opened.failed) return r.fail("读取密钥失败: " + opened.failed->message());
  if (!opened.value) return r.succeed();  // sealed elsewhere: no session
  if (opened.legacyPlain) {
    store = std::optional<SqliteDb>();
    resealLegacy("auth.db", "auth", "auth_data", stored, kSessionPurpose);
  }
  auto j = parseSession(*opened.value);
  if (!j) return r.fail("解析认证数据失败");
  r.set("data", *j);
  return r.succeed();
}

std::string ClearAuthData() {
  OpResult r;
  Status s = writeStore([] { return openStore("auth.db", "auth"); },
                        [](SqliteDb& db) { return db.exec("DELETE FROM auth WHERE key = 'auth_data'"); });
  if (!s.ok()) return r.fail(storeError("auth.db", s.error()).message());
  return r.succeed();
}

}  // namespace q
