#include "roles/cast_binding.h"

#include <filesystem>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/file_recovery.h"
#include "core/files.h"
#include "core/http.h"
#include "core/log.h"
#include "core/numbers.h"
#include "roles/embeddings.h"
#include "roles/frame_files.h"
#include "roles/frame_match.h"
#include "roles/image_host.h"
#include "roles/roles_db.h"
#include "roles/work_dir.h"
#include "shell/images.h"
#include "shell/projects.h"

namespace q {

namespace fs = std::filesystem;

std::chrono::milliseconds kCastDownloadTimeout{30000};

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string textMember(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? trimCopy(it->get<std::string>()) : "";
}

using BindingKey = std::pair<std::string, std::string>;  // actor, character

struct Binding {
  std::string roleName;
  std::int64_t roleID = 0;
};

// The stored list, read under the file's StoreLock. A missing file is an empty list, and so is a
// damaged one once it has been set aside; one that cannot be read is an error.
Result<json> readBindingFile(const BeneathPath& file) {
  std::optional<json> list;
  auto read = readStore(file, [&list](std::string_view text) {
    list = parseJson(text);
    return list && list->is_array();
  });
  if (!read.ok()) return Error::wrap("读取 cast_bindings.json 失败: ", read.error());
  if (!read->text) return json::array();
  return std::move(*list);
}

// The binding a rename stored with the name and has not yet seen written to the list.
constexpr const char* kPendingBindingKey = "pending_cast_binding";

// `entry` in place of any binding of the same actor and character.
json withBinding(json list, const json& entry) {
  json kept = json::array();
  for (auto& e : list) {
    const bool same = e.is_object() && e.contains("actorName") && e["actorName"] == entry["actorName"] &&
                      e.contains("character") && e["character"] == entry["character"];
    if (!same) kept.push_back(std::move(e));
  }
  kept.push_back(entry);
  return kept;
}

Status writeBindingFile(const BeneathPath& file, const json& list) {
  const std::string text = list.dump(2, ' ', false, json::error_handler_t::replace);
  // Nothing is stored that the reader would refuse.
  if (const auto tooDeep = jsonTooDeep(text)) return Error(*tooDeep);
  return atomicWriteFile(file, text, 0644);
}

// Under the list's lock: the list as stored, with the binding a killed rename left to write
// written first, so a renamed role is never shown without its binding.
Result<json> readBindingsFinished(RolesDB& db, const BeneathPath& file) {
  auto list = readBindingFile(file);
  if (!list.ok()) return list;
  auto pending = dbPendingNote(db, kPendingBindingKey);
  if (!pending.ok()) return Error::wrap("读取角色库失败: ", pending.error());
  if (!*pending) return list;
  const auto entry = parseJson(**pending);
  if (entry && entry->is_object()) {
    json done = withBinding(std::move(*list), *entry);
    if (Status w = writeBindingFile(file, done); !w.ok()) return Error::wrap("写入 cast_bindings.json 失败: ", w.error());
    *list = std::move(done);
  }
  (void)dbClearNote(db, kPendingBindingKey);
  return list;
}

std::map<BindingKey, Binding> indexBindings(const json& list) {
  std::map<BindingKey, Binding> out;
  for (const auto& e : list) {
    if (!e.is_object()) continue;
    auto a = e.find("actorName"), c = e.find("character");
    const std::string actor = a != e.end() && a->is_string() ? a->get<std::string>() : "";
    const std::string ch = c != e.end() && c->is_string() ? c->get<std::string>() : "";
    Binding b;
    if (auto n = e.find("roleName"); n != e.end() && n->is_string()) b.roleName = n->get<std::string>();
    if (auto id = e.find("roleID"); id != e.end() && id->is_number()) b.roleID = static_cast<std::int64_t>(id->get<double>());
    out[{actor, ch}] = b;
  }
  return out;
}

}  // namespace

Result<std::vector<castCandidate>> decodeCastList(const std::string& text) {
  std::string perr;
  auto j = parseJson(text, &perr);
  if (!j) return Error(perr);
  std::vector<castCandidate> out;
  if (j->is_null()) return out;
  if (!j->is_array()) return Error(std::string("cannot unmarshal ") + j->type_name() + " into []castCandidate");
  for (const auto& e : *j) {
    if (e.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return Error(std::string("cannot unmarshal ") + e.type_name() + " into castCandidate");
    out.push_back({textMember(e, "name"), textMember(e, "character"), textMember(e, "profile_path"),
                   textMember(e, "still_path")});
  }
  return out;
}

Status downloadToFile(const std::string& url, const std::string& path) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return Error("unsupported URL: " + url);
  const std::string part = path + ".part";
  HttpRequest req;
  req.url = url;
  req.timeout = kCastDownloadTimeout;
  req.maxBodyBytes = kCoverMaxBytes;
  auto resp = httpDownloadToFile(req, part, 0666);
  std::error_code ec;
  if (!resp.ok()) {
    fs::remove(part, ec);
    return resp.error();
  }
  if (resp->status < 200 || resp->status > 299) {
    fs::remove(part, ec);
    return Error("HTTP " + std::to_string(resp->status), ErrorKind::HttpStatus).setHttpStatus(resp->status);
  }
  fs::rename(part, path, ec);
  if (ec) {
    fs::remove(part, ec);
    return Error("rename " + part + ": " + ec.message());
  }
  return Status::OK();
}

std::string BindRolesToCast(const std::string& projectDir, const std::string& /*projectCode*/,
                            const std::string& castJSON) {
  json out = {{"success", false}, {"error", ""}, {"totalCasts", 0}, {"results", json::array()},
              {"skipped", json::array()}};
  auto fail = [&out](const std::string& m) {
    out["error"] = m;
    return dumpJson(out);
  };
  if (!projectPlace(projectDir).ok()) return fail("非法的项目目录路径");
  auto cast = decodeCastList(castJSON);
  if (!cast.ok()) return fail("cast 列表 JSON 解析失败: " + cast.error().message());
  out["totalCasts"] = cast->size();

  if (auto m = migrateRolesFromFiles(projectDir); !m.ok()) return fail("读取角色失败: " + m.error().message());
  auto db = openRolesDB(projectDir);
  if (!db.ok()) return fail("打开 roles.db 失败: " + db.error().message());
  std::vector<RoleCluster> roles;
  if (Status s = dbLoadRoles(**db, roles); !s.ok()) return fail("读取角色失败: " + s.error().message());
  if (roles.empty()) return fail("角色库为空，没有可绑定的角色");
  auto stored = LoadFaceEmbeddings(projectDir);
  if (!stored.ok() || stored->empty()) return fail("未找到向量库或向量库为空，请先完成人物聚簇");
  const auto fileRoles = faceFileRoles(roles);

  auto tmp = makeWorkDir(kCastAvatarWork);
  if (!tmp.ok()) return fail("创建临时目录失败: " + tmp.error().message());
  WorkDir work = std::move(*tmp);
  std::map<BindingKey, Binding> bindings;
  {
    auto file = projectPlace(projectDir, "cast_bindings.json");
    if (!file.ok()) return fail(file.error().message());
    StoreLock lock(*file);
    auto stored = readBindingsFinished(**db, *file);
    if (!stored.ok()) return fail(shownText(stored.error().message()));
    bindings = indexBindings(*stored);
  }

  json results = json::array(), skipped = json::array();
  for (std::size_t i = 0; i < cast->size(); ++i) {
    const castCandidate& c = (*cast)[i];
    std::string url, source, ext;
    if (!c.stillPath.empty()) {
      url = c.stillPath;
      source = "still";
      const std::string l = lower(c.stillPath);
      ext = endsWith(l, ".png") ? ".png" : endsWith(l, ".webp") ? ".webp" : ".jpg";
    } else if (!c.profilePath.empty()) {
      url = tmdbPortraitURL(c.profilePath);
      source = "tmdb";
      ext = lower(c.profilePath).find(".png") != std::string::npos ? ".png" : ".jpg";
    } else {
      skipped.push_back({{"actorName", c.name}, {"character", c.character}, {"reason", "无头像（剧照与 TMDB 头像都为空）"}});
      continue;
    }
    if (c.character.empty()) {
      skipped.push_back({{"actorName", c.name}, {"reason", "无角色名（character 为空）"}});
      continue;
    }
    const std::string file = (fs::path(work.path()) / ("cast_" + std::to_string(i) + ext)).string();
    if (Status s = downloadToFile(url, file); !s.ok()) {
      skipped.push_back({{"actorName", c.name}, {"character", c.character},
                         {"reason", source + "头像下载失败: " + s.error().message()}});
      continue;
    }
    auto vec = runArcFaceOnSingleImage(file, c.character);
    if (!vec.ok() || vec->empty()) {
      skipped.push_back({{"actorName", c.name}, {"character", c.character},
                         {"reason", "ArcFace 推理失败: " + (vec.ok() ? std::string() : vec.error().message())}});
      continue;
    }
    auto best = bestMatch(bestFacePerRole(*stored, fileRoles, roles, *vec));
    if (!best) {
      skipped.push_back({{"actorName", c.name}, {"character", c.character}, {"reason", "向量库无匹配（角色库为空？）"}});
      continue;
    }
    json r = {{"actorName", c.name},       {"character", c.character},     {"bestSimilarity", shortFloat(best->similarity)},
              {"bestRoleName", best->roleName}, {"bestRoleID", best->roleID}, {"bestFile", best->bestMatchFile},
              {"profile_path", c.profilePath}, {"still_path", c.stillPath}, {"avatarSource", source},
              {"bound", false},            {"boundRoleName", ""},          {"boundRoleID", 0}};
    if (auto b = bindings.find({c.name, c.character}); b != bindings.end()) {
      r["bound"] = true;
      r["boundRoleName"] = b->second.roleName;
      r["boundRoleID"] = b->second.roleID;
    }
    results.push_back(std::move(r));
  }
  out["results"] = std::move(results);
  out["skipped"] = std::move(skipped);
  out["success"] = true;
  return dumpJson(out);
}

Status finishPendingCastBinding(RolesDB& db, const BeneathPath& project) {
  auto pending = dbPendingNote(db, kPendingBindingKey);
  if (!pending.ok()) return pending.error();
  if (!*pending) return Status::OK();
  auto file = project.below("cast_bindings.json");
  if (!file.ok()) return file.error();
  StoreLock lock(*file);
  if (!lock.status().ok()) return lock.status();
  auto list = readBindingsFinished(db, *file);
  if (!list.ok()) return list.error();
  return Status::OK();
}

std::string ManualBindCastToRole(const std::string& projectDir, const std::string& actorName,
                                 const std::string& character, std::int64_t roleId) {
  auto fail = [](const std::string& m) { return dumpJson(json{{"success", false}, {"message", m}}); };
  if (!projectPlace(projectDir).ok()) return fail("非法的项目目录路径");
  const std::string ch = trimCopy(character);
  if (ch.empty()) return fail("角色名（character）不能为空");
  if (auto m = migrateRolesFromFiles(projectDir); !m.ok()) return fail("读取角色失败: " + m.error().message());
  auto db = openRolesDB(projectDir);
  if (!db.ok()) return fail("打开 roles.db 失败: " + db.error().message());
  std::vector<RoleCluster> roles;
  if (Status s = dbLoadRoles(**db, roles); !s.ok()) return fail("读取角色失败: " + s.error().message());
  const RoleCluster* role = nullptr;
  for (const auto& r : roles)
    if (r.ID == roleId) role = &r;
  if (role == nullptr) return fail("未找到 roleID=" + std::to_string(roleId) + " 的角色");
  const std::string oldName = role->Name;
  if (oldName == ch)
    return dumpJson(json{{"success", true}, {"message", "角色名未变化"}, {"oldName", oldName}, {"newName", ch}});
  // Held from the read to the write, so a binding made meanwhile by another copy of the program
  // is kept; read before the rename, so a list that cannot be read refuses the whole binding.
  auto checked = projectPlace(projectDir, "cast_bindings.json");
  if (!checked.ok()) return fail(checked.error().message());
  // Read and replaced through the project folder opened by the check; the lock file is made in
  // the opened folder too, and callers of this process share the mutex of the file itself.
  const BeneathPath& file = *checked;
  StoreLock lock(file);
  if (!lock.status().ok()) return fail(shownText(lock.status().error().message()));
  auto shown = [](const std::string& m) { return shownText(m); };
  // A damaged list is set aside and the page told where it went.
  auto list = readBindingsFinished(**db, file);
  if (!list.ok()) return fail(shown(list.error().message()));
  // The name and the binding still to write land together; the binding is written next and the
  // note cleared, and a kill between leaves the note for the next reader of the list to finish.
  const json entry = {{"actorName", actorName}, {"character", ch}, {"roleID", roleId}, {"roleName", ch}};
  if (Status s = dbRenameWithNote(**db, roleId, ch, kPendingBindingKey, dumpJson(entry)); !s.ok())
    return fail("更新角色名失败: " + s.error().message());
  logRaw("[BindRoles] 手动绑定: actor=" + actorName + " roleID=" + std::to_string(roleId) + " '" + oldName + "' -> '" +
         ch + "'");

  json answer = {{"success", true}, {"message", "已绑定"}, {"oldName", oldName}, {"newName", ch}};
  if (Status w = writeBindingFile(file, withBinding(std::move(*list), entry)); !w.ok()) {
    // The rename is stored; the page hears that the pairing record could not be kept yet (the
    // next read of the list writes it).
    logRaw("[BindRoles] 写入 cast_bindings.json 失败: " + shown(w.error().message()));
    answer["bindingError"] = "写入 cast_bindings.json 失败: " + shown(w.error().message());
  } else {
    (void)dbClearNote(**db, kPendingBindingKey);
  }
  return dumpJson(answer);
}

}  // namespace q
