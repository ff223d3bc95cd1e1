#include "shell/auth_store.h"

#include <sys/stat.h>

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

// Opens one store: folder 0700, file 0600, busy timeout, the table made when missing; a damaged
// file is set aside and a new store begins (the page is told). The stores hold a few rows, so the
// schema reads all of them (the key index, the table, every value): damage that came after this
// process's first check shows at an open, where it is set aside, not as a failing statement from
// then on. Overwritten values are zeroed on disk, so an old unsealed row leaves nothing readable.
Result<SqliteDb> openStore(const char* file, const char* table) {
  const fs::path dir = configDir();
  Status made = makeDirs(dir, 0700);
  if (!made.ok()) return made.error();
  const std::string t = table;
  auto store = openStoreDatabase(dir / file, "PRAGMA secure_delete=ON; CREATE TABLE IF NOT EXISTS " + t +
                                                 " (key TEXT PRIMARY KEY, value TEXT NOT NULL DEFAULT ''); "
                                                 "SELECT count(*) FROM " + t + "; SELECT sum(length(value)) FROM " +
                                                 t + " NOT INDEXED");
  if (!store.ok()) return store.error();
  return std::move(store->db);
}

// A store to read: none where no file is there yet, so a read never makes one (and never fails
// on a full disk or a read-only folder where nothing is stored).
Result<std::optional<SqliteDb>> openStoreToRead(const char* file, const char* table) {
  struct stat st {};
  const fs::path path = fs::path(configDir()) / file;
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::optional<SqliteDb>();
  auto db = openStore(file, table);
  if (!db.ok()) return db.error();
  return std::optional<SqliteDb>(std::move(*db));
}

SecretSealer sealer() { return SecretSealer(sealKeyPath()); }

Status putValue(SqliteDb& db, const char* table, const std::string& key, const std::string& value) {
  auto st = db.prepare(std::string("INSERT OR REPLACE INTO ") + table + " (key, value) VALUES (?, ?)");
  if (!st.ok()) return Status(st.error());
  st->bind(1, key).bind(2, value);
  return st->run();
}

// Seals an unsealed value in place, unless another writer changed the row meanwhile.
void resealLegacy(const char* file, const char* table, const std::string& key, const std::string& plain,
                  const char* purpose) {
  auto sealed = sealer().seal(plain, purpose);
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

fs::path sealKeyPath() { return fs::path(configDir()) / "seal.key"; }

// Both rows in one transaction: a kill between them must never leave an account with another
// account's password. Sealing comes first, so a seal failure writes nothing.
Status SaveRememberedCredentials(const std::string& account, const std::string& password) {
  auto sealed = sealer().seal(password, kPasswordPurpose);
  if (!sealed.ok()) return Status(sealed.error());
  return writeStore([] { return openStore("app.db", "app_settings"); }, [&](SqliteDb& db) {
    Status s = putValue(db, "app_settings", "remember_account", account);
    if (s.ok()) s = putValue(db, "app_settings", "remember_password", *sealed);
    return s;
  });
}

Status ClearRememberedCredentials() {
  return writeStore([] { return openStore("app.db", "app_settings"); }, [](SqliteDb& db) {
    return db.exec("DELETE FROM app_settings WHERE key IN ('remember_account', 'remember_password')");
  });
}

Result<json> GetRememberedCredentials() {
  json out = {{"account", ""}, {"password", ""}};
  auto store = openStoreToRead("app.db", "app_settings");
  if (!store.ok()) return store.error();
  if (!*store) return out;
  SqliteDb* db = &**store;
  auto st = db->prepare("SELECT key, value FROM app_settings WHERE key IN ('remember_account', 'remember_password')");
  if (!st.ok()) return st.error();
  std::string legacyPassword;
  bool reseal = false;
  for (;;) {
    // A failed read is the failure, never an empty pair that looks like nothing was remembered.
    auto row = st->step();
    if (!row.ok()) return row.error();
    if (!*row) break;
    const std::string key = st->text(0);
    const std::string value = st->text(1);
    if (key == "remember_account") {
      out["account"] = value;
    } else {
      auto opened = sealer().open(value, kPasswordPurpose);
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
  auto sealed = sealer().seal(text, kSessionPurpose);
  if (!sealed.ok()) return r.fail(sealed.error().message());
  Status s = writeStore([] { return openStore("auth.db", "auth"); },
                        [&](SqliteDb& db) { return putValue(db, "auth", "auth_data", *sealed); });
  if (!s.ok()) return r.fail(s.error().message());
  return r.succeed();
}

std::string LoadAuthData() {
  OpResult r(json{{"data", nullptr}});
  auto store = openStoreToRead("auth.db", "auth");
  if (!store.ok()) return r.fail(store.error().message());
  if (!*store) return r.succeed();
  SqliteDb* db = &**store;
  auto st = db->prepare("SELECT value FROM auth WHERE key = 'auth_data'");
  if (!st.ok()) return r.fail(st.error().message());
  auto row = st->step();
  if (!row.ok()) return r.fail(row.error().message());
  if (!*row) return r.succeed();
  const std::string stored = st->text(0);
  st = SqliteStmt();
  auto opened = sealer().open(stored, kSessionPurpose);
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
  if (!s.ok()) return r.fail(s.error().message());
  return r.succeed();
}

}  // namespace q
