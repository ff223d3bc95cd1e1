#include "tests/fakes/backend/roles_routes.h"

#include <algorithm>
#include <string>
#include <vector>

#include "tests/fakes/backend/fake_backend.h"

namespace q::fake {

namespace {

const std::string kRolesHead = "【本批待锚定角色】";
const std::string kRole = "角色";
const std::string kCodeEnd = "（";
const std::string kRank = "戏份排位第";

}  // namespace

std::vector<std::pair<std::string, int>> anchorBatchRoles(const std::string& context) {
  std::vector<std::pair<std::string, int>> out;
  const std::size_t head = context.find(kRolesHead);
  if (head == std::string::npos) return out;
  std::size_t at = head + kRolesHead.size();
  while (at < context.size()) {
    std::size_t end = context.find('\n', at);
    if (end == std::string::npos) end = context.size();
    const std::string line = context.substr(at, end - at);
    at = end + 1;
    // "角色<code>（人脸N张，戏份排位第R/T）"; the evidence lines below a role are indented
    if (line.rfind(kRole, 0) != 0) continue;
    const std::size_t codeEnd = line.find(kCodeEnd);
    if (codeEnd == std::string::npos) continue;
    int r = 0;
    if (const std::size_t rank = line.find(kRank); rank != std::string::npos)
      for (std::size_t i = rank + kRank.size(); i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        r = std::min(r * 10 + (line[i] - '0'), 1000000);
    out.emplace_back(line.substr(kRole.size(), codeEnd - kRole.size()), r);
  }
  return out;
}

// Plain answers, so that a test's scripted answer for the same route replaces them.
void installRolesRoutes(FakeBackend& backend) {
  const std::string base = "/desktop/video/analysis/";
  backend.on("POST", base + "reconcile", Reply::envelope({{"results", json::array()}}));
  backend.on("POST", base + "reconcileApply", Reply::envelope({{"renamed_rows", 0}}));
  backend.on("POST", base + "reconcileRoleCharacter", Reply::envelope({{"name", ""}, {"accuracy", 0}}));

  // POST {"names": [...]}: until the next reset, the AI naming gives the role of screen-time rank
  // R the R-th of these names ("unknow" past their end). Without it the naming is not answered.
  backend.onHandler("POST", "/__control/anchorNames", [&backend](const Logged& l) {
    const json b = l.bodyJson();
    if (!b.is_object() || !b.contains("names") || !b["names"].is_array()) return Reply::fail("names must be a list", 400, 400);
    std::vector<std::string> names;
    for (const auto& n : b["names"]) names.push_back(n.is_string() ? n.get<std::string>() : n.dump());
    backend.onHandler("POST", "/desktop/image/anchor-characters", [names](const Logged& req) {
      const json body = req.bodyJson();
      if (!body.is_object() || !body.contains("roles_context") || !body["roles_context"].is_string())
        return Reply::fail("roles_context 不能为空", 400);
      json result = json::object();
      for (const auto& [code, rank] : anchorBatchRoles(body["roles_context"].get<std::string>()))
        result[code] = rank >= 1 && static_cast<std::size_t>(rank) <= names.size() ? names[rank - 1] : "unknow";
      return Reply::envelope({{"result", result.dump()}});
    });
    Reply r;
    r.body = R"({"ok":true})";
    return r;
  });
}

}  // namespace q::fake
