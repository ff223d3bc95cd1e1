/*
 * Plays the sign-in and project store of the back end from memory. A request enters through route,
 * which stands aside until an account exists, lets authRoute handle sessions, then finds the
 * account in the bearer token and passes project paths on to projectRoute. Tokens carry the
 * account name and expiry themselves, so no session table is kept. One mutex guards accounts,
 * projects and counters: the public methods take it, while the private helpers expect it to be
 * held already. Projects and the next id can be saved and restored, but accounts have to be seeded
 * again in each run.
 */
#include "tests/fakes/backend/projects_routes.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {

namespace {

// Written into a token by authRoute and compared by ownerOf, so changing it makes tokens from
// earlier runs invalid.
const char* const kIssuer = "quimbrel-stand-in";
// Used both for the token's own expiry and for the expireTime told to the client, which keeps the
// two in step.
constexpr long long kTokenSeconds = 2 * 3600;

// Base64 in the URL alphabet without padding; fromBase64 must be able to read it back. The
// alphabet has no dot, which lets dots separate the parts of a token.
std::string encodeTokenText(const std::string& in) {
  static const char* d = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned buf = 0;
  int bits = 0;
  // Read as unsigned, since a negative char would sign-extend and spoil the bits already waiting
  // in buf.
  for (unsigned char c : in) {
    buf = (buf << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += d[(buf >> bits) & 63];
    }
  }
  // Fills the last group with zero bits: "M" (01001101) gives 010011, 'T', and the remaining 01
  // becomes 010000, 'Q'.
  if (bits > 0) out += d[(buf << (6 - bits)) & 63];
  return out;
}

long long nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Local time as the back end writes it: "2026-01-31 18:05:09".
std::string backendTime() {
  // The fields run from year to second with fixed widths, so comparing two such texts also
  // compares their times; the project list sorts by that.
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Absent keys, non-objects, booleans and fractions all come back as empty text, so callers check
// for empty instead of checking types.
std::string field(const json& j, const char* k) {
  if (!j.is_object() || !j.contains(k)) return "";
  const json& v = j[k];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  return "";
}

// The page sends a project's id as a number or as its text.
std::string idText(const json& v) {
  if (v.is_number_integer()) return std::to_string(v.get<long long>());
  if (v.is_string()) return v.get<std::string>();
  return "";
}

// The second 401 sets the HTTP status as well; failures that give one code still arrive with HTTP
// status 200 and success false.
Reply unauthorized() { return Reply::fail("登录已过期，请重新登录", 401, 401); }

Reply answer(const json& data, const std::string& message = "success") { return Reply::envelope(data, true, 200, message); }

// The paths that require a signed-in account. A new project route has to be listed here too, or
// route never passes it to projectRoute.
const std::set<std::string>& projectPaths() {
  static const std::set<std::string> paths = {
      "/desktop/project/list",   "/desktop/project/create",   "/desktop/project/update",
      "/desktop/project/delete", "/desktop/project/detail",   "/desktop/project/progress",
      "/desktop/project/setting", "/desktop/project/saveTitles", "/desktop/project/deleteTitle"};
  return paths;
}

}  // namespace

// Seeding a name again replaces its password and user info. The sign-in answer hands this user
// info out, so username is filled in when the seed leaves it off.
void ProjectsService::addAccount(const std::string& username, const std::string& password, json userInfo) {
  if (!userInfo.is_object()) userInfo = json::object();
  if (!userInfo.contains("username")) userInfo["username"] = username;
  std::lock_guard<std::mutex> lk(mu_);
  // Taken before the insert, so the first account gets 1 and the second 2.
  if (!userInfo.contains("id")) userInfo["id"] = static_cast<long long>(accounts_.size() + 1);
  accounts_[username] = {password, std::move(userInfo)};
}

// For callers without the lock. The create route already holds mu_, which is not recursive, and
// therefore calls addProjectLocked directly.
json ProjectsService::addProject(const std::string& owner, const json& fields) {
  std::lock_guard<std::mutex> lk(mu_);
  return addProjectLocked(owner, fields);
}

bool ProjectsService::codeTaken(long long id) const {
  for (const auto& p : projects_)
    if (p.record.value("id", 0LL) == id) return true;
  if (projectsDir_.empty()) return false;
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as taken, as
  // does a plain file of that name.
  const auto st = std::filesystem::symlink_status(projectsDir_ / ("P" + std::to_string(id)), ec);
  // a folder that cannot be looked at may be there too
  return st.type() != std::filesystem::file_type::not_found;
}

// Requires mu_. With P1001, P1002 and P1004 on disk, three calls hand out 1003, 1005 and 1006.
json ProjectsService::addProjectLocked(const std::string& owner, const json& fields) {
  while (codeTaken(nextId_)) ++nextId_;
  // The counter moves past the id at once, so deleting a project does not free its code for the
  // next one.
  const long long id = nextId_++;
  const std::string now = backendTime();
  Project p;
  p.owner = owner;
  p.record = {{"id", id},           {"project_id", "P" + std::to_string(id)}, {"project_name", ""},
              {"project_type", "movie"}, {"file_info", ""},       {"cover_image", ""},
              {"original_title", ""}, {"stills", ""},             {"create_time", now},
              {"update_time", now}};
  // Given fields override the defaults above, times included, which lets a seed fix the list
  // order. The id, code and owner cannot be set this way, and a settings object goes to the
  // separate settings map.
  if (fields.is_object()) {
    for (const auto& [k, v] : fields.items()) {
      if (k == "settings" && v.is_object()) {
        for (const auto& [sk, sv] : v.items()) p.settings[sk] = sv;
      } else if (k != "id" && k != "project_id" && k != "owner") {
        p.record[k] = v;
      }
    }
  }
  projects_.push_back(p);
  return p.record;
}

void ProjectsService::setProjectsDir(std::filesystem::path dir) {
  std::lock_guard<std::mutex> lk(mu_);
  projectsDir_ = std::move(dir);
}

// Accounts and the token counter are not part of this, so a restarted fake needs its accounts
// seeded before the restored projects can be reached.
json ProjectsService::kept() const {
  std::lock_guard<std::mutex> lk(mu_);
  json list = json::array();
  for (const auto& p : projects_) list.push_back({{"owner", p.owner}, {"record", p.record}, {"settings", p.settings}});
  return {{"nextId", nextId_}, {"projects", list}};
}

void ProjectsService::restore(const json& kept) {
  if (!kept.is_object()) return;
  std::lock_guard<std::mutex> lk(mu_);
  projects_.clear();
  // Never below the first id, even if the kept value is missing or smaller.
  nextId_ = std::max(1001LL, kept.value("nextId", 1001LL));
  for (const auto& k : kept.value("projects", json::array())) {
    // An entry without an integer id is dropped, because find and the list order both read the id
    // of each record.
    if (!k.is_object() || !k.contains("record") || !k["record"].is_object() || !k["record"].value("id", json()).is_number_integer())
      continue;
    Project p;
    p.owner = k.value("owner", "");
    p.record = k["record"];
    const json settings = k.value("settings", json::object());
    for (const auto& [sk, sv] : settings.items()) p.settings[sk] = sv;
    // Keeps new ids clear of restored ones even when the kept nextId lags: a record with id 1007
    // raises it to at least 1008.
    nextId_ = std::max(nextId_, p.record["id"].get<long long>() + 1);
    projects_.push_back(std::move(p));
  }
}

// The progress callback and the projects folder are set-up rather than data and stay in place.
void ProjectsService::reset() {
  std::lock_guard<std::mutex> lk(mu_);
  accounts_.clear();
  projects_.clear();
  nextId_ = 1001;
  issued_ = 0;
}

json ProjectsService::toJson() const {
  std::lock_guard<std::mutex> lk(mu_);
  json names = json::array();
  // Only the names go out; passwords are left off.
  for (const auto& [name, a] : accounts_) names.push_back(name);
  json byOwner = json::object();
  for (const auto& p : projects_) {
    json r = p.record;
    r["settings"] = p.settings;
    byOwner[p.owner].push_back(r);
  }
  return {{"accounts", names}, {"projects", byOwner}};
}

Reply ProjectsService::control(const Logged& l) {
  Reply r;
  if (l.method == "GET") {
    // The replace handler substitutes invalid UTF-8, where the default one would throw.
    r.body = toJson().dump(-1, ' ', false, json::error_handler_t::replace);
    return r;
  }
  const json s = l.bodyJson();
  if (!s.is_object()) return Reply::fail("projects control wants an object", 400, 400);
  // Accounts come before projects so that one request can seed an account and its projects
  // together. Entries handled before a failing one remain stored.
  if (s.contains("accounts") && s["accounts"].is_array()) {
    for (const auto& a : s["accounts"]) {
      // field gives empty text for a non-object, so a.value below is reached only with an object.
      if (field(a, "username").empty() || field(a, "password").empty())
        return Reply::fail("an account needs a username and a password", 400, 400);
      addAccount(field(a, "username"), field(a, "password"), a.value("userInfo", json::object()));
    }
  }
  json made = json::array();
  if (s.contains("projects") && s["projects"].is_array()) {
    for (const auto& p : s["projects"]) {
      const std::string owner = field(p, "owner");
      {
        // The lock covers just this check: addProject takes mu_ itself and would deadlock if it
        // were still held.
        std::lock_guard<std::mutex> lk(mu_);
        if (accounts_.count(owner) == 0) return Reply::fail("no account " + owner, 400, 400);
      }
      made.push_back(addProject(owner, p));
    }
  }
  r.body = json{{"ok", true}, {"projects", made}}.dump();
  return r;
}

// Needs mu_ held. Reads the payload between the token's first two dots and accepts it if the
// issuer matches, the expiry lies ahead and the named account exists now. Nothing about issued
// tokens is stored, so one from before a restart works once its account is seeded again.
std::optional<std::string> ProjectsService::ownerOf(const Logged& l) const {
  const std::string auth = l.header("Authorization");
  const std::string bearer = "Bearer ";
  if (auth.rfind(bearer, 0) != 0) return std::nullopt;
  const std::string token = auth.substr(bearer.size());
  const auto a = token.find('.'), b = token.find('.', a == std::string::npos ? a : a + 1);
  if (a == std::string::npos || b == std::string::npos) return std::nullopt;
  json payload;
  try {
    payload = json::parse(fromBase64(token.substr(a + 1, b - a - 1)));
  } catch (...) {
    return std::nullopt;
  }
  if (!payload.is_object() || payload.value("iss", "") != kIssuer) return std::nullopt;
  if (!payload.contains("exp") || !payload["exp"].is_number() || payload["exp"].get<long long>() <= nowSeconds())
    return std::nullopt;
  const std::string sub = payload.value("sub", "");
  if (accounts_.count(sub) == 0) return std::nullopt;
  return sub;
}

// Requires mu_. In a request, project_id is the numeric id and project_code the "P1001" text, yet
// a record keeps that text under project_id. If an id is given the code is ignored, and another
// account's project looks the same as a missing one. The pointer is good until projects_ changes.
ProjectsService::Project* ProjectsService::find(const std::string& owner, const Logged& l, const json& body) {
  std::string id = l.method == "GET" ? l.queryValue("project_id") : (body.is_object() && body.contains("project_id") ? idText(body["project_id"]) : "");
  const std::string code = l.method == "GET" ? l.queryValue("project_code") : field(body, "project_code");
  for (auto& p : projects_) {
    if (p.owner != owner) continue;
    if (!id.empty() && idText(p.record["id"]) == id) return &p;
    if (id.empty() && !code.empty() && field(p.record, "project_id") == code) return &p;
  }
  return nullptr;
}

void ProjectsService::setProgress(std::function<json(const std::string&)> of) {
  std::lock_guard<std::mutex> lk(mu_);
  progressOf_ = std::move(of);
}

std::optional<Reply> ProjectsService::route(const Logged& l) {
  const json body = l.bodyJson();
  std::lock_guard<std::mutex> lk(mu_);
  // With no accounts the service claims no request, not even a sign-in.
  if (accounts_.empty()) return std::nullopt;
  // Comes before the token check because signing in and refreshing happen without a valid bearer
  // token.
  if (auto r = authRoute(l, body)) return r;
  const auto owner = ownerOf(l);
  if (projectPaths().count(l.path) != 0) {
    if (!owner) return unauthorized();
    return projectRoute(l, body, *owner);
  }
  // The analysis service answers these once it holds results; before that a project of ours has
  // none.
  if (owner && l.method == "GET" && find(*owner, l, body) != nullptr) {
    if (l.path == "/desktop/video/analysis/scenes") return answer({{"scenes", json::array()}});
    if (l.path == "/desktop/video/analysis/segments") return answer({{"segments", json::array()}});
  }
  return std::nullopt;
}

std::optional<Reply> ProjectsService::authRoute(const Logged& l, const json& body) {
  auto session = [this](const std::string& name) {
    // Makes two tokens for the same account differ even when issued in the same second.
    const long long n = ++issued_;
    const json payload = {{"iss", kIssuer}, {"sub", name}, {"exp", nowSeconds() + kTokenSeconds}, {"n", n}};
    const std::string token = encodeTokenText(R"({"alg":"HS256","typ":"JWT"})") + "." + encodeTokenText(payload.dump()) + ".stand-in";
    return json{{"token", token},
                {"refreshToken", "stand-in-refresh." + encodeTokenText(name) + "." + std::to_string(n)},
                {"expireTime", kTokenSeconds}};
  };
  if (l.method == "POST" && l.path == "/desktop/auth/login") {
    const std::string account = field(body, "account"), password = field(body, "password");
    for (const auto& [name, a] : accounts_) {
      // Either the user name or the phone number in the user info identifies the account.
      if (account != name && account != field(a.userInfo, "phone")) continue;
      // Leaves the loop for the shared failure answer, so a wrong password and an unknown account
      // read alike.
      if (password != a.password) break;
      json d = session(name);
      d["userInfo"] = a.userInfo;
      return answer(d, "登录成功");
    }
    return Reply::fail("账号或密码错误", 400);
  }
  if (l.method == "POST" && l.path == "/desktop/auth/refreshToken") {
    // "stand-in-refresh.<account>.<n>"
    const std::string rt = field(body, "refreshToken"), prefix = "stand-in-refresh.";
    const auto dot = rt.rfind('.');
    const std::string name = rt.rfind(prefix, 0) == 0 && dot > prefix.size() ? fromBase64(rt.substr(prefix.size(), dot - prefix.size())) : "";
    if (accounts_.count(name) == 0) return Reply::fail("刷新令牌无效", 401, 401);
    return answer(session(name));
  }
  if (l.path == "/desktop/auth/check" || l.path == "/desktop/auth/logout") {
    const auto owner = ownerOf(l);
    if (!owner) return unauthorized();
    // No session is stored, so there is nothing to remove on signing out.
    if (l.path == "/desktop/auth/logout") return answer(nullptr);
    return answer({{"userInfo", accounts_[*owner].userInfo}});
  }
  return std::nullopt;
}

// The caller holds mu_ and has established the owner. List and create come first because they name
// no project; the rest work on the one found.
std::optional<Reply> ProjectsService::projectRoute(const Logged& l, const json& body, const std::string& owner) {
  if (l.path == "/desktop/project/list" && l.method == "GET") {
    std::vector<const Project*> mine;
    for (const auto& p : projects_)
      if (p.owner == owner) mine.push_back(&p);
    // the most recently changed first, as the service lists them
    std::sort(mine.begin(), mine.end(), [](const Project* a, const Project* b) {
      // Times have a resolution of one second, so projects changed within the same second are
      // ordered by the higher id first.
      const std::string ta = field(a->record, "update_time"), tb = field(b->record, "update_time");
      return ta != tb ? ta > tb : a->record["id"].get<long long>() > b->record["id"].get<long long>();
    });
    json list = json::array();
    for (const auto* p : mine) list.push_back(p->record);
    return answer({{"list", list}, {"total", list.size()}});
  }
  if (l.path == "/desktop/project/create" && l.method == "POST") {
    if (field(body, "project_name").empty()) return Reply::fail("项目名称不能为空", 400);
    const json rec = addProjectLocked(owner, body);
    return answer({{"projectId", rec["id"]}, {"project_id", rec["project_id"]}}, "创建成功");
  }
  Project* p = find(owner, l, body);
  // Past this point a POST body is known to be an object, since find could not have matched
  // without a field from it.
  if (p == nullptr) return Reply::fail("项目不存在", 404);
  if (l.path == "/desktop/project/detail" && l.method == "GET") return answer({{"project", p->record}});
  // Runs under mu_, so the callback must not call a method of this service that locks.
  if (l.path == "/desktop/project/progress" && l.method == "GET")
    return answer(progressOf_ ? progressOf_(field(p->record, "project_id")) : json{{"preprocess", 0}, {"outline", 0}, {"script", 0}});
  if (l.path == "/desktop/project/update" && l.method == "POST") {
    // The name may be left out of an update, but it may not be emptied.
    if (body.contains("project_name") && field(body, "project_name").empty()) return Reply::fail("项目名称不能为空", 400);
    for (const auto& [k, v] : body.items())
      if (k != "project_id" && k != "id") p->record[k] = v;
    // Set after the copy, so an update_time sent in the body does not stand.
    p->record["update_time"] = backendTime();
    return answer(nullptr, "更新成功");
  }
  if (l.path == "/desktop/project/delete" && l.method == "POST") {
    // The pointer's distance from the start of the vector gives the index to erase; p must not be
    // used afterwards.
    projects_.erase(projects_.begin() + (p - projects_.data()));
    return answer(nullptr, "删除成功");
  }
  if ((l.path == "/desktop/project/saveTitles" || l.path == "/desktop/project/deleteTitle") && l.method == "POST") {
    json titles = p->record.value("recommended_titles", json::array());
    if (!titles.is_array()) titles = json::array();
    if (l.path == "/desktop/project/saveTitles") {
      if (!body.contains("titles") || !body["titles"].is_array()) return Reply::fail("titles 不能为空", 400);
      // Without append the new titles replace the stored ones; with it they are added at the end.
      if (!body.value("append", false)) titles = json::array();
      for (const auto& t : body["titles"]) titles.push_back(t);
    } else {
      const json at = body.value("index", json());
      // The sign is tested before the unsigned conversion, where -1 would become a huge number.
      // With two titles, 0 and 1 are accepted.
      if (!at.is_number_integer() || at.get<long long>() < 0 || at.get<std::size_t>() >= titles.size())
        return Reply::fail("标题不存在", 404);
      titles.erase(titles.begin() + at.get<long long>());
    }
    // titles is a copy, so both branches depend on this line to store their change.
    p->record["recommended_titles"] = titles;
    p->record["update_time"] = backendTime();
    return answer({{"titles", titles}});
  }
  if (l.path == "/desktop/project/setting") {
    const std::string key = l.method == "GET" ? l.queryValue("key") : field(body, "key");
    if (key.empty()) return Reply::fail("key 不能为空", 400);
    if (l.method == "POST") {
      p->settings[key] = body.contains("value") ? body["value"] : json("");
      p->record["update_time"] = backendTime();
      return answer(json::object());
    }
    auto it = p->settings.find(key);
    // A key never set reads as empty text, just like one saved without a value.
    return answer({{"value", it == p->settings.end() ? json("") : it->second}});
  }
  // Reached when the path is known but not with this method, for instance a POST to detail; the
  // request is left unclaimed.
  return std::nullopt;
}

}  // namespace q::fake
