// The fake back end's accounts and projects: the sign-in with a seeded account, the session check,
// refresh and sign-out, and each account's projects behind the list, create, update, delete,
// detail, progress, setting and recommended-title routes. It answers only once an account is seeded, so a fake back
// end without accounts answers every test as before; scripted answers and the other services come
// first. Tokens name their account, so a window's stored session outlives a restart of the fake.
// /__control/projects seeds (POST) and reads (GET) it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {

class ProjectsService {
 public:
  std::optional<Reply> route(const Logged& l);
  // POST {"accounts": [{"username", "password", "userInfo"}], "projects": [{"owner", ...fields}]}
  // answers the new projects' records; GET answers the accounts' names and their projects.
  Reply control(const Logged& l);
  void addAccount(const std::string& username, const std::string& password, json userInfo);
  // The new project's record; `fields` may hold "settings" ({key: value}, e.g. "video_path").
  json addProject(const std::string& owner, const json& fields);
  void reset();
  json toJson() const;
  // What the progress route answers for a project code ({"preprocess", "outline", "script"}, each
  // 0 to 100); without it every project is at 0. Called under the service's lock.
  void setProgress(std::function<json(const std::string& code)> of);
  // Where the program keeps its project folders: a code whose folder is there is never handed out.
  void setProjectsDir(std::filesystem::path dir);
  // The projects and the next id, for the kept world (FakeBackend::keep).
  json kept() const;
  void restore(const json& kept);

 private:
  struct Account {
    std::string password;
    json userInfo;
  };
  struct Project {
    std::string owner;
    json record;
    std::map<std::string, json> settings;
  };
  // The account the request's bearer token names, if it is one of ours.
  std::optional<std::string> ownerOf(const Logged& l) const;
  Project* find(const std::string& owner, const Logged& l, const json& body);
  json addProjectLocked(const std::string& owner, const json& fields);
  bool codeTaken(long long id) const;
  std::optional<Reply> authRoute(const Logged& l, const json& body);
  std::optional<Reply> projectRoute(const Logged& l, const json& body, const std::string& owner);

  mutable std::mutex mu_;
  std::map<std::string, Account> accounts_;
  std::vector<Project> projects_;  // in creation order
  std::function<json(const std::string&)> progressOf_;
  long long nextId_ = 1001;
  std::filesystem::path projectsDir_;
  long long issued_ = 0;
};

}  // namespace q::fake
